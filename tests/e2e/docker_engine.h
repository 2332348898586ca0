// What the Docker end-to-end tests share: the check that a real Engine (and
// the loopback registry) is there, names that no other test run uses, and
// the clean-up of everything made under such a name.
#pragma once

#include <string>

namespace halvo::e2e {

// Fails the test (fatally) with what to install and run when no Docker
// Engine answers on /var/run/docker.sock or the test image is missing.
void RequireDockerEngine();
// The same for the registry on 127.0.0.1:5000 that scripts/docker-up starts.
void RequireTestRegistry();
// "halvo-e2e-<pid>-<n>": unique per test in this run.
std::string UniqueDockerPrefix();
// Removes the containers labelled halvo.test=<prefix> (with their anonymous
// volumes) and the volumes and networks whose names start with prefix.
void CleanUpDocker(const std::string& prefix);

}  // namespace halvo::e2e
