#include "desktop/app.hpp"

namespace tv {

// Each area registers the commands it implements; a command enters the table
// only once it works.
void register_commands(shell::CommandTable& table) { (void)table; }

}  // namespace tv
