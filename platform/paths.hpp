#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tv::platform {

// A path from UTF-8 text, and a path as UTF-8 text. Above this layer text is
// UTF-8, but on Windows a std::filesystem::path made from char text takes
// each byte for a character (MinGW's library), so every path made from text
// goes through path_from_utf8, and path_to_utf8 gives U+FFFD for what cannot
// be UTF-8 where path::string() would throw.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

// The running executable's full path, if the system tells it.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

// The folder holding the running executable.
[[nodiscard]] std::optional<std::filesystem::path> executable_dir();

// The user's home folder: $HOME (an absolute path) here, the user's profile
// folder on Windows; none when it is not known.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

// The per-user application-data folder "tolvanger": $XDG_CONFIG_HOME/tolvanger,
// else ~/.config/tolvanger, else "./tolvanger"; on Windows in the roaming
// application-data folder, else "./tolvanger". Not created here.
[[nodiscard]] std::filesystem::path app_data_dir();

// The per-user data folder for models and outputs: $XDG_DATA_HOME/tolvanger,
// else ~/.local/share/tolvanger, else the application-data folder; on
// Windows "tolvanger" at the root of the drive the executable runs from
// ("D:\tolvanger"), else the application-data folder.
[[nodiscard]] std::filesystem::path data_dir();

// The web view's own data (local storage above all), in a fixed folder named
// `identifier` so that it outlives every run: $XDG_DATA_HOME/IDENTIFIER, else
// ~/.local/share/IDENTIFIER, else "./IDENTIFIER"; on Windows in the local
// application-data folder. Not created here.
[[nodiscard]] std::filesystem::path web_data_dir(std::string_view identifier);

}  // namespace tv::platform
