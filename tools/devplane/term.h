// `halvo-devplane term`: a person's terminal on a host, through the running
// devplane's API and the agent's "terminal.open".
#pragma once

namespace halvo::devplane {

// Runs the terminal client with the arguments after "term"; returns the
// process's exit status.
int RunTerm(int argc, char** argv);

}  // namespace halvo::devplane
