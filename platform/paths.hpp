#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace tv::platform {

// The running executable's full path, if the system tells it.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

// The folder holding the running executable.
[[nodiscard]] std::optional<std::filesystem::path> executable_dir();

// The per-user application-data folder "tolvanger": $XDG_CONFIG_HOME/tolvanger,
// else ~/.config/tolvanger, else "./tolvanger". Not created here.
[[nodiscard]] std::filesystem::path app_data_dir();

// The per-user data folder for models and outputs: $XDG_DATA_HOME/tolvanger,
// else ~/.local/share/tolvanger, else the application-data folder.
[[nodiscard]] std::filesystem::path data_dir();

// The web view's own data (local storage above all), in a fixed folder named
// `identifier` so that it outlives every run: $XDG_DATA_HOME/IDENTIFIER, else
// ~/.local/share/IDENTIFIER, else "./IDENTIFIER". Not created here.
[[nodiscard]] std::filesystem::path web_data_dir(std::string_view identifier);

}  // namespace tv::platform
