#pragma once

namespace tarnwell::TarnwellApp {

// Window mode of the executable. Runs until the user quits; returns the exit status.
int run(int argc, char** argv);

}  // namespace tarnwell::TarnwellApp
