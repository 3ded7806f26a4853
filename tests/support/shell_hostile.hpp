#pragma once
// Arguments that a shell would read as code or split apart: each must reach
// the program inside the distribution exactly as written. Shared by the
// Linux tests (through the stand-in wsl.exe) and the Windows ones (through
// the C runtime's quoting and the Windows double). The markers "pwned" and
// "x" are files a shell reading them would make in the current folder.
#include <string>
#include <vector>

namespace tv::testing {

inline const std::vector<std::string>& shell_hostile_arguments() {
  static const std::vector<std::string> rows = {
      "a$(touch pwned)b",
      "`touch pwned`",
      "a$(id>x)\"`id`\" & calc.png",
      "say \"hi\" \"",
      "it's O'Brien's",
      "back\\slash \\\" end\\",
      "one & two | three; touch pwned",
      "  blanks   around  ",
      "$HOME ~ * ${PATH}",
      "J\xc3\xb6rg \xe6\x97\xa5\xe6\x9c\xac \xe2\x80\x94 caf\xc3\xa9",
      "",
  };
  return rows;
}

}  // namespace tv::testing
