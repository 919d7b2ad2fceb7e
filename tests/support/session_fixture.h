/*
 * Builds a whole session stack in one process: an io_context, nested task groups, engine services
 * and a session manager whose factory gives each autopilot the fixture's own configuration. SetUp
 * must run before a session is created, since it fills llm and config and installs that factory.
 * Tests then make connections with make_ide and drive coroutines on ioc through run.
 */
#pragma once
// A session manager whose autopilots run on a scripted model and a
// configuration given by the test, with HOME in a temporary folder.

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/autopilot.h"
#include "core/config.h"
#include "libs/util/async/task_group.h"
#include "libs/util/telemetry/telemetry.h"
#include "server/ide_protocol_server.h"
#include "server/session_manager.h"
#include "support/fake_websocket.h"
#include "support/run_async.h"
#include "support/scripted_llm.h"
#include "support/scripted_config.h"
#include "support/temp_home.h"
#include "support/test_services.h"

namespace tavrel::testing {

class SessionTest : public ::testing::Test {
 protected:
  // A derived fixture that overrides SetUp has to call this one, or the manager lacks the factory
  // and config stays null.
  void SetUp() override {
    llm = std::make_shared<ScriptedLLM>();
    config = scripted_config(llm);
    manager.set_autopilot_factory([this](IdePtr ide, TaskGroup& session_tasks, const EngineServices& services,
                                         std::shared_ptr<FullState> state) {
      auto autopilot = Autopilot::create(std::move(ide), session_tasks, services, std::move(state));
      // Reads config_error and config through the fixture at each load, so a test can change
      // either between loads; while config_error is set, the load throws its text.
      autopilot->config_loader = [this](History&) {
        if (config_error) throw std::runtime_error(*config_error);
        return config;
      };
      return autopilot;
    });
  }

  // An IDE connection on an in-memory socket (handshake already done).
  std::shared_ptr<server::IdeProtocolServer> make_ide(std::map<std::string, std::string> params = {}) {
    // The socket uses the executor of ioc, the same loop run() drives. The workspace is the
    // temporary HOME folder, so files a test writes there are seen as workspace files as well.
    auto ws = std::make_shared<FakeWebSocket>(ioc.get_executor(), "/ide/ws", std::move(params));
    auto ide = std::make_shared<server::IdeProtocolServer>(manager, ws, connection_tasks);
    ide->workspace_directory = home.path().string();
    ide->unique_id = "test-unique-id";
    return ide;
  }
  // The cast is unchecked: pass only servers from make_ide, whose socket is a FakeWebSocket.
  FakeWebSocket& socket_of(const server::IdeProtocolServer& ide) {
    return static_cast<FakeWebSocket&>(*ide.websocket);
  }

  template <class Body>
  void run(Body&& body) {
    run_async(ioc, std::forward<Body>(body));
  }

  // Declaration order matters from here to manager. HOME is redirected before the other members
  // are built and restored after they are destroyed; ioc and telemetry precede the task groups
  // that use them, and manager comes after the groups and services it is given.
  TempHome home;
  boost::asio::io_context ioc;
  PostHogLogger telemetry{AnalyticsSettings{}, false};
  TaskGroup server_tasks{ioc.get_executor(), "server", telemetry.task_failure_reporter()};
  // The group of the connections the test makes with make_ide.
  TaskGroup connection_tasks{server_tasks, "IDE connection"};
  EngineServices services{engine_services_without_policy(telemetry)};
  server::SessionManager manager{server_tasks, services};
  std::shared_ptr<ScriptedLLM> llm;
  TavrelConfigPtr config;
  // Empty means that loading succeeds and returns config.
  std::optional<std::string> config_error;
};

}  // namespace tavrel::testing
