/*
 * Plain records that carry context between the providers, the search index and the chat. An item
 * is its text plus a description, and the description holds the id by which the item is found
 * again later. In text form that id is the document key in the index.
 */
#pragma once
// Context items: pieces of text (highlighted code, files) offered to models.

#include <string>

#include "models/record.h"

namespace tavrel {

class ContextItemId : public RecordBase<ContextItemId, PlainRecord> {
 public:
  TAVREL_KIND(ContextItemId)
  std::string provider_title;
  std::string item_id;
  static void declare_fields(KindBuilder<ContextItemId>& k);
  void post_init() override;

  // Reverses from_string only while the title holds no "-": title "a-b" with item "c" gives
  // "a-b-c", which reads back as provider "a" and item "b-c".
  std::string to_string() const { return provider_title + "-" + item_id; }
  // "code-abc-def" gives provider "code" and item "abc-def"; throws ValidationError.
  static ContextItemId from_string(std::string_view text);
  // Compares the halves and not the joined text, so ("a-b", "c") and ("a", "b-c") differ although
  // to_string gives the same for both.
  bool operator==(const ContextItemId& o) const {
    return provider_title == o.provider_title && item_id == o.item_id;
  }
};

class ContextItemDescription : public RecordBase<ContextItemDescription, PlainRecord> {
 public:
  TAVREL_KIND(ContextItemDescription)
  std::string name;
  std::string description;
  ContextItemId id;
  static void declare_fields(KindBuilder<ContextItemDescription>& k);
};

class ContextItem : public RecordBase<ContextItem, PlainRecord> {
 public:
  TAVREL_KIND(ContextItem)
  ContextItemDescription description;
  std::string content;
  bool editing = false;
  bool editable = false;
  static void declare_fields(KindBuilder<ContextItem>& k);
};

class SlashCommandDescription : public RecordBase<SlashCommandDescription, TavrelBaseModel> {
 public:
  TAVREL_KIND(SlashCommandDescription)
  std::string name;
  std::string description;
  static void declare_fields(KindBuilder<SlashCommandDescription>& k);
};

}  // namespace tavrel
