#pragma once
// Reading "setup-state.json" with the reader's own error texts and the
// position of each error ("missing field `status` at line 4 column 5").
// Members may come in any order, unknown keys are read over, and a record
// may also be written as an array of its values in field order.
#include <string_view>

#include "core/setup/state.hpp"

namespace tv::setup::detail {

[[nodiscard]] Result<SetupState> read_state_text(std::string_view text);

}  // namespace tv::setup::detail
