/*
 * Binds the members of the context item records to their field names and checks ids. The check
 * sits in ContextItemId::post_init, which limits both halves of an id to a small ASCII set, and
 * from_string builds its result through the record's own build so that ids arriving as text are
 * held to the same rule.
 */
#include "core/context_item.h"

namespace tavrel {

namespace {
constexpr const char* kIdRule = "Both provider_title and item_id can only include characters 0-9, a-z, A-Z, -, and _";

// Compares explicit ASCII ranges, so the answer does not depend on the locale. An empty string
// passes, because the loop finds nothing to refuse.
bool valid_id_text(const std::string& s) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

void ContextItemId::declare_fields(KindBuilder<ContextItemId>& k) {
  k.field(&ContextItemId::provider_title, "provider_title").required();
  k.field(&ContextItemId::item_id, "item_id").required();
}
TAVREL_DEFINE_KIND(ContextItemId, "core")

void ContextItemId::post_init() {
  // Both halves are examined before anything is thrown, so one error can name both fields.
  std::vector<ErrorItem> errors;
  if (!valid_id_text(provider_title)) errors.push_back({{"provider_title"}, kIdRule, "value_error"});
  if (!valid_id_text(item_id)) errors.push_back({{"item_id"}, kIdRule, "value_error"});
  if (!errors.empty()) throw FieldError(std::move(errors));
}

ContextItemId ContextItemId::from_string(std::string_view text) {
  // Only the first "-" splits, which lets item ids hold more of them. Without one, `dash` is npos
  // and substr takes the whole text: "code" gives provider "code" and an empty item.
  auto dash = text.find('-');
  std::string provider(text.substr(0, dash));
  std::string item = dash == std::string_view::npos ? "" : std::string(text.substr(dash + 1));
  return *ContextItemId::build({{"provider_title", provider}, {"item_id", item}});
}

void ContextItemDescription::declare_fields(KindBuilder<ContextItemDescription>& k) {
  k.field(&ContextItemDescription::name, "name").required();
  k.field(&ContextItemDescription::description, "description").required();
  k.field(&ContextItemDescription::id, "id").required();
}
TAVREL_DEFINE_KIND(ContextItemDescription, "core")

void ContextItem::declare_fields(KindBuilder<ContextItem>& k) {
  k.field(&ContextItem::description, "description").required();
  k.field(&ContextItem::content, "content").required().null_as_empty();
  k.field(&ContextItem::editing, "editing");
  k.field(&ContextItem::editable, "editable");
}
TAVREL_DEFINE_KIND(ContextItem, "core")

void SlashCommandDescription::declare_fields(KindBuilder<SlashCommandDescription>& k) {
  k.field(&SlashCommandDescription::name, "name").required();
  k.field(&SlashCommandDescription::description, "description").required();
}
TAVREL_DEFINE_KIND(SlashCommandDescription, "core")

}  // namespace tavrel
