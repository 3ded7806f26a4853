#pragma once
// The real setup steps one by one, as the runner sees them.
#include <cstddef>

#include "core/setup/steps/list.hpp"

namespace tv::testing {

// The step of `id`, from one list built for the whole run of the tests.
inline const setup::SetupStep& step_of(setup::SetupStepId id) {
  static const setup::StepList kSteps = setup::make_step_list();
  return kSteps.at(static_cast<std::size_t>(id));
}

}  // namespace tv::testing
