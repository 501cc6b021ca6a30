/*
 * Turns the workspace and thread store errors, and the load errors around them, into text. Each
 * function visits the detail variant: message() gives a sentence with bare ids, while debug()
 * gives the alternative's name with its fields, ids and paths quoted. The load errors build no
 * sentences of their own; they forward message() and chained() to the error they hold, and their
 * debug() wraps the inner debug text through one shared template.
 */
#include "core/workspace/store_errors.h"

#include <fmt/format.h>

#include "core/text/unicode.h"
#include "core/util/overloaded.h"

namespace qb::workspace {
namespace {

using util::Overloaded;

// Serves both load errors. For a JsonlError both lambdas match equally well and the non-template
// one wins; the generic one is left with the store error, whichever type that is. An unknown
// thread thus reads Store(UnknownThread { ... }).
template <class Load>
std::string load_debug(const Load& load) {
  return std::visit(
      Overloaded{[](const storage::jsonl::JsonlError& e) { return "Jsonl(" + e.debug() + ")"; },
                 [](const auto& e) { return "Store(" + e.debug() + ")"; }},
      load.detail);
}

}  // namespace

std::string WorkspaceStoreError::message() const {
  return std::visit(
      Overloaded{[](const DuplicateWorkspaceId& e) {
                   return fmt::format("workspace id {} is already registered", e.workspace_id);
                 },
                 [](const DuplicateCwd& e) {
                   // The path goes through path_display because it may hold bytes that are not
                   // Unicode; these show as the replacement character. debug() quotes the native
                   // bytes instead, so the exact path can still be told from its output.
                   return fmt::format("cwd {} is already bound to workspace {}",
                                      text::path_display(e.cwd), e.existing_workspace_id);
                 },
                 [](const UnknownWorkspace& e) {
                   return fmt::format("workspace {} does not exist", e.workspace_id);
                 }},
      detail);
}

std::string WorkspaceStoreError::debug() const {
  return std::visit(
      Overloaded{
          [](const DuplicateWorkspaceId& e) {
            // Doubled braces are fmt's escape for literal ones, so the result has the form
            // DuplicateWorkspaceId { workspace_id: ... }.
            return fmt::format("DuplicateWorkspaceId {{ workspace_id: {} }}",
                               e.workspace_id.debug());
          },
          [](const DuplicateCwd& e) {
            return fmt::format("DuplicateCwd {{ cwd: {}, existing_workspace_id: {} }}",
                               text::debug_quote(e.cwd.native()), e.existing_workspace_id.debug());
          },
          [](const UnknownWorkspace& e) {
            return fmt::format("UnknownWorkspace {{ workspace_id: {} }}", e.workspace_id.debug());
          }},
      detail);
}

std::string ThreadStoreError::message() const {
  // The lambdas name each alternative and none is generic, so adding an alternative to detail
  // without a text for it stops the build.
  return std::visit(Overloaded{[](const DuplicateThread& e) {
                                 return fmt::format("thread {} is already registered", e.thread_id);
                               },
                               [](const UnknownThread& e) {
                                 return fmt::format("thread {} does not exist", e.thread_id);
                               },
                               [](const UnknownThreadAgent& e) {
                                 return fmt::format("thread agent {} does not exist", e.agent_id);
                               }},
                    detail);
}

std::string ThreadStoreError::debug() const {
  return std::visit(
      Overloaded{[](const DuplicateThread& e) {
                   return fmt::format("DuplicateThread {{ thread_id: {} }}", e.thread_id.debug());
                 },
                 [](const UnknownThread& e) {
                   return fmt::format("UnknownThread {{ thread_id: {} }}", e.thread_id.debug());
                 },
                 [](const UnknownThreadAgent& e) {
                   return fmt::format("UnknownThreadAgent {{ agent_id: {} }}", e.agent_id.debug());
                 }},
      detail);
}

std::string WorkspaceLoadError::message() const {
  // The generic lambda needs each alternative of detail to have a message() with the same return
  // type, as std::visit demands one result type.
  return std::visit([](const auto& e) { return e.message(); }, detail);
}
// Kept apart from message() because the log error supplies its own chained text; for a store error
// the two are the same.
std::string WorkspaceLoadError::chained() const {
  return std::visit([](const auto& e) { return e.chained(); }, detail);
}
std::string WorkspaceLoadError::debug() const {
  return load_debug(*this);
}

std::string ThreadLoadError::message() const {
  return std::visit([](const auto& e) { return e.message(); }, detail);
}
std::string ThreadLoadError::chained() const {
  // Same forwarding as for the workspace load error, with ThreadStoreError as the second
  // alternative.
  return std::visit([](const auto& e) { return e.chained(); }, detail);
}
std::string ThreadLoadError::debug() const {
  return load_debug(*this);
}

}  // namespace qb::workspace
