#pragma once
// The models folder: the registry database at its root and one folder per
// model type, and the file-name rules that every writer into it shares.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/model_record.hpp"

namespace tv::models {

inline constexpr std::string_view kRegistryFileName = "tolvanger.db";
inline constexpr std::string_view kLoraFolder = "loras";
inline constexpr std::string_view kImageFolder = "image";

// The registry database of a models folder.
[[nodiscard]] std::filesystem::path registry_path(const std::filesystem::path& models_dir);

// "llm", "image" or "video".
[[nodiscard]] std::string_view type_folder(ModelType type);

// The text after the last dot of a file name; none (empty) for a name without
// a dot or whose only dot is its first character. Compared with case.
[[nodiscard]] std::string_view file_extension(std::string_view file_name);

// The file name with every non-overlapping "." + extension removed, from the left.
[[nodiscard]] std::string display_name(std::string_view file_name, std::string_view extension);

// gguf or safetensors for exactly those extensions, else none.
[[nodiscard]] std::optional<ModelFormat> format_for_extension(std::string_view extension);

// The name a file has while it is being written, beside its final name. Its
// extension is "part", which no scan registers, so a file that is still being
// written (or was cut off) never becomes a record.
inline constexpr std::string_view kPartialSuffix = ".part";
[[nodiscard]] std::filesystem::path partial_path(const std::filesystem::path& final_path);

// True for a name from outside that stays inside the folder it is joined to:
// relative, no root or drive prefix, no ".." component, no NUL, not empty.
// Sub-paths ("a/b.safetensors") are allowed.
[[nodiscard]] bool stays_inside(std::string_view name);

// The longest last component a file of the models folder may have: 255 bytes
// (what both systems' file systems hold) less the room that the names written
// beside it while it is being written take (".NAME.part.XXXXXX.new").
inline constexpr std::size_t kLongestFileName = 255 - 1 - kPartialSuffix.size() - 11;

// True when every component of a relative name ("a/b.gguf") is one that
// Windows and Linux both store under that very name, so that a model file
// keeps its name on either: no device name of Windows (CON, PRN, AUX, NUL,
// COM0-9, LPT0-9, COM and LPT with a superscript digit, with an extension or
// not), none of the characters Windows refuses (< > : " | ? * \ and control
// characters), no dot or blank at the end (Windows drops them and writes
// another name), and no component longer than the file systems hold.
[[nodiscard]] bool portable_name(std::string_view name);

}  // namespace tv::models
