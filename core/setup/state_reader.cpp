#include "core/setup/state_reader.hpp"

#include <fmt/format.h>

#include "core/util/json_record.hpp"

namespace tv::setup::detail {
namespace {

using json_record::Context;
using json_record::Field;
using json_record::into;
using json_record::Node;
using json_record::read_optional_string;
using json_record::Status;

using Steps = std::vector<std::pair<SetupStepId, StepState>>;

std::string unknown_variant(std::string_view name, bool step) {
  std::string list;
  const auto add = [&](std::string_view n) { list += fmt::format("{}`{}`", list.empty() ? "" : ", ", n); };
  if (step) {
    for (auto id : kAllSteps) add(step_name(id));
  } else {
    for (auto s : {StepStatus::pending, StepStatus::running, StepStatus::completed, StepStatus::failed,
                   StepStatus::skipped})
      add(status_name(s));
  }
  return fmt::format("unknown variant `{}`, expected one of {}", name, list);
}

constexpr auto read_u32 = json_record::read_unsigned<std::uint32_t>;

// A status is its name, or an object whose one key is the name: {"failed": null}.
std::expected<StepStatus, std::string> read_status(const Context& c, const Node& n) {
  const auto named = [&](const std::string& name, std::size_t at) -> std::expected<StepStatus, std::string> {
    if (auto s = status_from_name(name)) return *s;
    return std::unexpected(c.at(at, unknown_variant(name, false)));
  };
  if (n.kind == Node::Kind::scalar && n.value.is_string()) return named(n.value.get<std::string>(), n.end);
  if (n.kind != Node::Kind::object) return std::unexpected(c.invalid_type(n, "enum StepStatus"));
  if (n.children.empty()) return std::unexpected(c.at(n.end, "key must be a string"));
  const Node& m = n.children.front();
  if (!m.key) return std::unexpected(c.syntax());
  auto status = named(*m.key, m.key_end);
  if (!status) return status;
  if (!m.colon_end || m.torn()) return std::unexpected(c.syntax());
  if (!(m.kind == Node::Kind::scalar && m.value.is_null())) return std::unexpected(c.invalid_type(m, "unit variant"));
  if (n.children.size() > 1) {
    // Nothing but the closing brace may follow the name.
    const Node& next = n.children[1];
    if (next.sep_end) return std::unexpected(c.at(*next.sep_end, "expected `}`"));
    constexpr std::string_view kEither = "expected `,` or `}`";
    if (std::string s = c.syntax(); s.starts_with(kEither)) return std::unexpected("expected `}`" + s.substr(kEither.size()));
    return std::unexpected(c.syntax());
  }
  return status;
}

const std::array<Field<StepState>, 5> kStepFields = {{
    {"status", into(&StepState::status, read_status)},
    {"error", into(&StepState::error, read_optional_string), false},
    {"started_at", into(&StepState::started_at, read_optional_string), false},
    {"completed_at", into(&StepState::completed_at, read_optional_string), false},
    {"attempts", into(&StepState::attempts, read_u32)},
}};

const std::array<Field<SetupUserConfig>, 2> kUserConfigFields = {{
    {"models_dir", into(&SetupUserConfig::models_dir, read_optional_string), false},
    {"wsl_distro", into(&SetupUserConfig::wsl_distro, read_optional_string), false},
}};

// The steps map: keys are step names; a key given twice keeps its first place
// and its last value.
std::expected<Steps, std::string> read_steps(const Context& c, const Node& n) {
  if (n.kind != Node::Kind::object) return std::unexpected(c.invalid_type(n, "a map"));
  Steps steps;
  auto r = json_record::for_each_member(c, n, [&](const std::string& key, std::size_t key_at, const Node& v) -> Status {
    auto id = step_from_name(key);
    if (!id) return std::unexpected(c.at(key_at, unknown_variant(key, true)));
    StepState st;
    if (auto read = json_record::read_record<StepState>(c, v, "StepState", kStepFields, st); !read) return read;
    for (auto& [have, value] : steps) {
      if (have == *id) {
        value = std::move(st);
        return {};
      }
    }
    steps.emplace_back(*id, std::move(st));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return steps;
}

const std::array<Field<SetupState>, 6> kStateFields = {{
    {"version", into(&SetupState::version, read_u32)},
    {"started_at", into(&SetupState::started_at, read_optional_string), false},
    {"completed_at", into(&SetupState::completed_at, read_optional_string), false},
    {"steps", into(&SetupState::steps, read_steps)},
    {"pending_reboot", into(&SetupState::pending_reboot, json_record::read_bool)},
    {"user_config",
     [](const Context& c, const Node& n, SetupState& st) {
       return json_record::read_record<SetupUserConfig>(c, n, "SetupUserConfig", kUserConfigFields, st.user_config);
     }},
}};

}  // namespace

Result<SetupState> read_state_text(std::string_view text) {
  return json_record::read_document(json_record::parse(text, json_record::Style::pull_reader), "SetupState",
                                    std::span<const Field<SetupState>>(kStateFields));
}

}  // namespace tv::setup::detail
