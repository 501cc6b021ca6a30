/*
 * Defines the thread event as a struct around one variant, together with the tables that tell the
 * JSON layer how to lay it out. The factories fill the variant, and head() and thread_id() read
 * the part its alternatives share. Below the types, the Describe specialisations list the JSON
 * keys in the order they are written, with thread_head_fields supplying the common leading keys.
 * Adding an alternative takes a struct derived from ThreadEventHead, an entry in kind, a Describe
 * with its fields, and a name at the matching place in variants.
 */
#pragma once
// ThreadEvent: one line of workspace-threads.jsonl, one change in the life of a thread. Seven
// variants tagged by "event"; each starts with the event head and the thread's id. The line is
// one compact JSON object with the tag first; the reader accepts the tag anywhere.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "core/json/record.h"
#include "core/workspace/event_head.h"
#include "core/workspace/ids.h"
#include "core/workspace/threads/multi_agent_turn.h"
#include "core/workspace/threads/thread_agent.h"

namespace qb::workspace::threads {

// The agent (and model profile) that hosts a thread.
struct HostBinding {
  // Required when read: an empty host_binding object fails with a missing agent_id.
  std::string agent_id;
  // Empty means the key is left out of the line. A held empty string is a different value and is
  // written as "".
  std::optional<std::string> profile_id;

  friend bool operator==(const HostBinding&, const HostBinding&) = default;
};

// The head of every thread event: the event head and the thread the event belongs to.
struct ThreadEventHead : EventHead {
  // Comes after the event head's own keys in the line, so the variant's fields start behind it.
  WorkspaceThreadId thread_id;

  // Compares the EventHead base too, so two events made separately with the same payload are not
  // equal: their event ids differ.
  friend bool operator==(const ThreadEventHead&, const ThreadEventHead&) = default;
};

// The variants carry no default member initialisers: the union must be default-constructible
// while ThreadEvent is still incomplete.
struct ThreadEvent {
  // With neither optional set, the payload is just workspace_id and host_binding. The optionals
  // are written between those two when present.
  struct Created : ThreadEventHead {
    WorkspaceId workspace_id;
    // A missing key and an explicit null both read as empty, and empty is written by leaving the
    // key out.
    std::optional<WorkspaceThreadId> parent_thread_id;
    std::optional<std::string> preview_slug;
    HostBinding host_binding;
    friend bool operator==(const Created&, const Created&) = default;
  };
  struct FirstUserPromptSet : ThreadEventHead {
    std::string prompt;
    friend bool operator==(const FirstUserPromptSet&, const FirstUserPromptSet&) = default;
  };
  // Carries a complete binding, agent_id included, rather than just the part that differs.
  struct HostChanged : ThreadEventHead {
    HostBinding host_binding;
    friend bool operator==(const HostChanged&, const HostChanged&) = default;
  };
  // Holds the agent and profile as direct members instead of a HostBinding, so their keys sit at
  // the top level of the line, not in a nested object.
  struct AgentSessionObserved : ThreadEventHead {
    std::string agent_id;
    std::optional<std::string> profile_id;
    std::string session_id;
    friend bool operator==(const AgentSessionObserved&, const AgentSessionObserved&) = default;
  };
  // The turn has its own "agents" list, which holds ids, while the agents member here holds the
  // full records.
  struct MultiAgentTurnInitialized : ThreadEventHead {
    MultiAgentTurn turn;
    std::vector<ThreadAgent> agents;
    friend bool operator==(const MultiAgentTurnInitialized&,
                           const MultiAgentTurnInitialized&) = default;
  };
  struct ThreadAgentStatusChanged : ThreadEventHead {
    ThreadAgentId agent_id;  // the ThreadAgent's id, not its agent CLI
    ThreadAgentStatus status;
    std::optional<std::string> session_id;
    std::optional<std::string> last_error;
    std::optional<json::Json> report;  // any value; a held null is written as null
    friend bool operator==(const ThreadAgentStatusChanged&,
                           const ThreadAgentStatusChanged&) = default;
  };
  // Without a reason the line consists of the tag and the head alone.
  struct Closed : ThreadEventHead {
    std::optional<std::string> reason;
    friend bool operator==(const Closed&, const Closed&) = default;
  };

  // A default-constructed event holds Created, the first alternative. The order here must match
  // the variants table in the Describe of ThreadEvent, whose entries carry names but no types.
  std::variant<Created, FirstUserPromptSet, HostChanged, AgentSessionObserved,
               MultiAgentTurnInitialized, ThreadAgentStatusChanged, Closed>
      kind;

  // Constructors: schema version 1, a new event id and the current time, then the given fields.
  static ThreadEvent created(WorkspaceThreadId thread_id, WorkspaceId workspace_id,
                             std::optional<WorkspaceThreadId> parent_thread_id,
                             std::optional<std::string> preview_slug, HostBinding host_binding);
  static ThreadEvent first_user_prompt_set(WorkspaceThreadId thread_id, std::string prompt);
  static ThreadEvent host_changed(WorkspaceThreadId thread_id, HostBinding host_binding);
  // agent_id and session_id are both plain strings, so the compiler does not notice if a caller
  // swaps them.
  static ThreadEvent agent_session_observed(WorkspaceThreadId thread_id, std::string agent_id,
                                            std::optional<std::string> profile_id,
                                            std::string session_id);
  static ThreadEvent multi_agent_turn_initialized(WorkspaceThreadId thread_id, MultiAgentTurn turn,
                                                  std::vector<ThreadAgent> agents);
  static ThreadEvent thread_agent_status_changed(WorkspaceThreadId thread_id,
                                                 ThreadAgentId agent_id, ThreadAgentStatus status,
                                                 std::optional<std::string> session_id,
                                                 std::optional<std::string> last_error,
                                                 std::optional<json::Json> report);
  static ThreadEvent closed(WorkspaceThreadId thread_id, std::optional<std::string> reason);

  // One compact JSON object without line feed; cannot fail.
  std::string serialize() const;
  // The event held by the text of one line, or the reader's error text.
  static std::expected<ThreadEvent, std::string> deserialize(std::string_view line);

  // Refers into the variant, so the reference ends with the event or when kind is given another
  // value.
  const ThreadEventHead& head() const;
  // Has the same lifetime as head(): copy the id if the event is a temporary.
  const WorkspaceThreadId& thread_id() const { return head().thread_id; }

  // Equal means the same alternative with equal fields, event id and time included. An event read
  // back from its own line can therefore be compared with the one that was written.
  friend bool operator==(const ThreadEvent&, const ThreadEvent&) = default;
};

}  // namespace qb::workspace::threads

namespace qb::workspace::threads::detail {
// Key table shared by the event variants, for a T derived from ThreadEventHead. Its return type is
// deduced, so the definition has to stand before the specialisations that call it. It is constexpr
// because their fields members are compile-time constants.
template <class T>
constexpr auto thread_head_fields() {
  // Tuple order is writing order: schema_version, event_id, occurred_at, then thread_id. Changing
  // it changes the bytes of newly written lines.
  return std::tuple_cat(event_head_fields<T>(),
                        std::tuple{json::field("thread_id", &T::thread_id)});
}
}  // namespace qb::workspace::threads::detail

// Stands ahead of the events that nest a HostBinding, since a specialisation must be declared
// before anything would instantiate the general template for that type.
template <>
struct qb::json::Describe<qb::workspace::threads::HostBinding> {
  using R = qb::workspace::threads::HostBinding;
  // Shows up in error texts, as in "expected struct HostBinding".
  static constexpr std::string_view name = "HostBinding";
  static constexpr auto fields =
      std::tuple{field("agent_id", &R::agent_id), optional_field("profile_id", &R::profile_id)};
};

template <>
struct qb::json::Describe<qb::workspace::threads::ThreadEvent::Created> {
  using R = qb::workspace::threads::ThreadEvent::Created;
  // Written order need not be read order: the reader takes these keys in any order, while the
  // writer follows this tuple. The string keys repeat the member names by hand, so renaming a
  // member leaves the file format as it is, and renaming a key changes it.
  static constexpr auto fields = std::tuple_cat(
      qb::workspace::threads::detail::thread_head_fields<R>(),
      std::tuple{field("workspace_id", &R::workspace_id),
                 optional_field("parent_thread_id", &R::parent_thread_id).may_end_array(),
                 optional_field("preview_slug", &R::preview_slug).may_end_array(),
                 field("host_binding", &R::host_binding)});
};

template <>
struct qb::json::Describe<qb::workspace::threads::ThreadEvent::FirstUserPromptSet> {
  using R = qb::workspace::threads::ThreadEvent::FirstUserPromptSet;
  static constexpr auto fields =
      std::tuple_cat(qb::workspace::threads::detail::thread_head_fields<R>(),
                     std::tuple{field("prompt", &R::prompt)});
};

template <>
struct qb::json::Describe<qb::workspace::threads::ThreadEvent::HostChanged> {
  using R = qb::workspace::threads::ThreadEvent::HostChanged;
  static constexpr auto fields =
      std::tuple_cat(qb::workspace::threads::detail::thread_head_fields<R>(),
                     std::tuple{field("host_binding", &R::host_binding)});
};

template <>
struct qb::json::Describe<qb::workspace::threads::ThreadEvent::AgentSessionObserved> {
  using R = qb::workspace::threads::ThreadEvent::AgentSessionObserved;
  // profile_id is the one payload key that may be missing; a line without session_id is refused.
  static constexpr auto fields = std::tuple_cat(
      qb::workspace::threads::detail::thread_head_fields<R>(),
      std::tuple{field("agent_id", &R::agent_id), optional_field("profile_id", &R::profile_id),
                 field("session_id", &R::session_id)});
};

template <>
struct qb::json::Describe<qb::workspace::threads::ThreadEvent::MultiAgentTurnInitialized> {
  using R = qb::workspace::threads::ThreadEvent::MultiAgentTurnInitialized;
  // The turn is written before the agent records, though a line with the two swapped reads just as
  // well.
  static constexpr auto fields =
      std::tuple_cat(qb::workspace::threads::detail::thread_head_fields<R>(),
                     std::tuple{field("turn", &R::turn), field("agents", &R::agents)});
};

template <>
struct qb::json::Describe<qb::workspace::threads::ThreadEvent::ThreadAgentStatusChanged> {
  using R = qb::workspace::threads::ThreadEvent::ThreadAgentStatusChanged;
  // A null report reads as no report, so a held null that was written as null comes back as an
  // empty optional. Other values, such as 0 or "", stay held.
  static constexpr auto fields =
      std::tuple_cat(qb::workspace::threads::detail::thread_head_fields<R>(),
                     std::tuple{field("agent_id", &R::agent_id), field("status", &R::status),
                                optional_field("session_id", &R::session_id),
                                optional_field("last_error", &R::last_error),
                                optional_field("report", &R::report)});
};

template <>
struct qb::json::Describe<qb::workspace::threads::ThreadEvent::Closed> {
  using R = qb::workspace::threads::ThreadEvent::Closed;
  static constexpr auto fields =
      std::tuple_cat(qb::workspace::threads::detail::thread_head_fields<R>(),
                     std::tuple{optional_field("reason", &R::reason)});
};

template <>
struct qb::json::Describe<qb::workspace::threads::ThreadEvent> {
  // Used in the error for a line that is not an object: "expected internally tagged enum
  // ThreadEvent".
  static constexpr std::string_view name = "ThreadEvent";
  // Key that selects the alternative. It may appear once at the top level of a line; a second one
  // is an error. Inside nested objects the same key has no special meaning.
  static constexpr std::string_view tag = "event";
  // Pairs the tag text in the file with the struct's name, in the order of the alternatives in
  // kind. The tag match is case-sensitive, so "Created" is unknown while "created" is accepted.
  // The unknown-variant error lists the tags in this order too.
  static constexpr std::array variants{
      VariantName{"created", "Created"},
      VariantName{"first_user_prompt_set", "FirstUserPromptSet"},
      VariantName{"host_changed", "HostChanged"},
      VariantName{"agent_session_observed", "AgentSessionObserved"},
      VariantName{"multi_agent_turn_initialized", "MultiAgentTurnInitialized"},
      VariantName{"thread_agent_status_changed", "ThreadAgentStatusChanged"},
      VariantName{"closed", "Closed"}};
  // Gives the generic code access to the member that holds the alternative, so the variant may
  // live inside a struct instead of being the record itself.
  static constexpr auto variant_member = &qb::workspace::threads::ThreadEvent::kind;
};
