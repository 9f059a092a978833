#pragma once

namespace lib {

// Loads the settings, builds the desktop application and runs its event loop until "Quit".
void run();

} // namespace lib
