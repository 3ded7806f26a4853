#!/usr/bin/env bash
# Fails when a source file under one of the given folders reaches the
# operating system: an angle-bracket include that is neither a C++ standard
# header nor one of the portable libraries the build links, or an include of
# platform/'s own Linux or Windows parts. The operating system is reached only
# through platform/'s interface, which is what a port to another system
# replaces. The window hosts (desktop/gtk, desktop/win32) are the exception:
# each is built for one system alone.
set -euo pipefail

# The C++ standard library, less the headers that reach the system
# (<csignal>: signals are the process layer's business).
std_headers=(
  algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv chrono cinttypes
  climits clocale cmath codecvt compare complex concepts condition_variable coroutine cstdarg cstddef cstdint
  cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception execution expected filesystem format
  forward_list fstream functional future initializer_list iomanip ios iosfwd iostream istream iterator latch
  limits list locale map memory memory_resource mutex new numbers numeric optional ostream queue random ranges
  ratio regex scoped_allocator semaphore set shared_mutex source_location span spanstream sstream stack
  stacktrace stdexcept stop_token streambuf string string_view syncstream system_error thread tuple type_traits
  typeindex typeinfo unordered_map unordered_set utility valarray variant vector version
)
# One expression for the headers that may be included.
allowed="^(($(IFS='|'; echo "${std_headers[*]}"))|(fmt|nlohmann|boost|curl|brotli)/.*|sqlite3\\.h|sodium\\.h)\$"

status=0
for dir in "$@"; do
  hits=$(find "$dir" \( -path 'desktop/gtk' -o -path '*/desktop/gtk' -o -path 'desktop/win32' \
    -o -path '*/desktop/win32' -o -name node_modules \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 |
    xargs -0r grep -nHE -e '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' \
      -e '^[[:space:]]*#[[:space:]]*include[[:space:]]*"platform/(linux|windows)/' |
    awk -v allowed="$allowed" '{
      line = $0
      sub(/^[^:]*:[0-9]+:/, "", line)
      if (match(line, /<[^>]+>/)) {
        header = substr(line, RSTART + 1, RLENGTH - 2)
        if (header ~ allowed) next
      }
      print
    }' || true)
  if [[ -n $hits ]]; then
    [[ $status == 0 ]] && echo "the operating system reached outside platform/ (call the platform layer instead):" >&2
    echo "$hits" >&2
    status=1
  fi
done
exit $status
