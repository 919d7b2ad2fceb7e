#pragma once
// Steps: the units of work of the assistant; policies choose them.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/records/chat.h"
#include "core/observation.h"
#include "libs/util/text/errors.h"
#include "models/record.h"

namespace tavrel {

class AbstractTavrelSDK;
class Models;
class TavrelConfig;
class History;

class Step : public RecordBase<Step, TavrelBaseModel> {
 public:
  TAVREL_KIND(Step)

  // Empty until the record is built: then the kind's default, else the
  // kind's class name (see post_init).
  std::string name;
  bool hide = false;
  std::optional<std::string> description;
  std::optional<std::string> system_message;
  ChatMessages chat_context;
  bool manage_own_chat_context = false;

  static void declare_fields(KindBuilder<Step>& k);
  void post_init() override;

  // The text shown for the step; kinds override it, often asking a model.
  virtual boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models);
  // Does the step's work; the base kind has none.
  virtual boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk);
  // How the autopilot starts a step.
  boost::asio::awaitable<ObservationPtr> operator()(AbstractTavrelSDK& sdk) { return run(sdk); }
  // Manual edits record what the user typed in the IDE; the history passes
  // over them when it looks for the last node at a depth.
  virtual bool is_manual_edit() const { return false; }
};
using StepPtr = std::shared_ptr<Step>;

class SequentialStep : public RecordBase<SequentialStep, Step> {
 public:
  TAVREL_KIND(SequentialStep)
  SequentialStep() { hide = true; }
  std::vector<StepPtr> steps;
  static void declare_fields(KindBuilder<SequentialStep>& k);
  void post_init() override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

// a >> b: one flat sequence of the steps of both.
std::shared_ptr<SequentialStep> operator>>(const StepPtr& a, const StepPtr& b);

class Validator : public RecordBase<Validator, Step> {
 public:
  TAVREL_KIND(Validator)
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

class Policy : public RecordBase<Policy, TavrelBaseModel> {
 public:
  TAVREL_KIND(Policy)
  // The next step to run, or null when there is none.
  virtual StepPtr next(const TavrelConfig& config, const History& history);
};
using PolicyPtr = std::shared_ptr<Policy>;

// Raised by a step to fail with a message and title of its own choosing.
class TavrelCustomException : public std::runtime_error {
 public:
  explicit TavrelCustomException(std::string message, std::string title = "Error while running step:",
                                 StepPtr with_step = nullptr)
      : std::runtime_error(message), message(std::move(message)), title(std::move(title)),
        with_step(std::move(with_step)) {}
  std::string message;
  std::string title;
  StepPtr with_step;  // run by the autopilot right after the error is recorded
};

class Context {
 public:
  void set(const std::string& key, std::string value) { values_[key] = std::move(value); }
  // Throws std::out_of_range for a missing key.
  const std::string& get(const std::string& key) const;

 private:
  std::map<std::string, std::string> values_;
};

// Step fields never offered to a model as function parameters.
extern const std::vector<std::string> unincluded_parameters;

}  // namespace tavrel
