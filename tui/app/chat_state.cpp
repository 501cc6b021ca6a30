/*
 * Folds chat events into the state that the App reads, one event per call. apply_event overwrites
 * the fields its event names, appends only to system_texts, and ignores kinds that have nothing to
 * keep; reset_session then empties what belonged to the old session.
 */
#include "tui/app/chat_state.h"

#include <utility>
#include <variant>

#include "core/util/overloaded.h"

namespace qb::tui::app {

void ChatState::apply_event(client::ChatEvent event) {
  namespace ce = client::chat_event;
  std::visit(
      util::Overloaded{
          [&](ce::Config& e) {
            channel_id = std::move(e.channel_id);
            agents = std::move(e.agents);
            default_agent = std::move(e.default_agent);
          },
          [&](ce::AgentReady& e) {
            ready_agent = ReadyAgent{std::move(e.agent), std::move(e.version)};
          },
          [&](ce::SessionReady& e) { session_id = std::move(e.session_id); },
          [&](ce::SessionMode& e) { session_mode = std::move(e.session_mode); },
          [&](ce::CommandMenu& e) {
            command_menu =
                CommandMenuState{std::move(e.system_commands), std::move(e.agent_commands)};
          },
          [&](ce::PermissionRequest& e) {
            // Copied first, because the next line moves the same id away.
            pending_request_id = e.request_id;
            pending_permission = PendingPermission{std::move(e.request_id), std::move(e.request)};
          },
          [&](ce::MultiAgentTurn& e) {
            multi_agent_turn = MultiAgentTurnState{std::move(e.turn), std::move(e.agents)};
          },
          [&](ce::TurnStatus& e) {
            turn_active = e.active;
            // A request cannot outlive its turn; a status that says active leaves it open.
            if (!e.active) clear_pending_permission();
          },
          [&](ce::SystemText& e) { system_texts.push_back(std::move(e.text)); },
          [&](ce::Error& e) {
            last_error = std::move(e.error);
            // An error ends the turn without waiting for a turn_status. The session id stays, and
            // last_error remains until another error or reset_session.
            turn_active = false;
            clear_pending_permission();
          },
          [](auto&) {},
      },
      event.value);
}

void ChatState::reset_session() {
  session_id.reset();
  session_mode.reset();
  command_menu.reset();
  multi_agent_turn.reset();
  clear_pending_permission();
  last_error.reset();
  turn_active = false;
  system_texts.clear();
}

}  // namespace qb::tui::app
