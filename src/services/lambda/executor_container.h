// The container executor: runs an invocation in a container image that
// serves the runtime interface emulator (RIE) on container port 8080, under
// podman or docker. Every engine action is one run of the engine's
// command-line program; nothing talks to an engine socket.
#pragma once

#include "services/lambda/executor.h"
#include "services/lambda/warm_pool.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::lambda::executor {

// The names each engine gives the machine that runs it, from inside a
// container.
inline constexpr std::string_view kDockerHostAlias = "host.docker.internal";
inline constexpr std::string_view kPodmanHostAlias = "host.containers.internal";

// The container's environment, ordered by name: the function's variables,
// then the invocation's identity, with a loopback endpoint host rewritten to
// the engine's host alias. A warm container outlives its first invocation,
// so it gets no invocation id.
StringMap build_environment(const Job& job, bool docker, bool warm);

// The compact JSON array of what makes a warm container reusable: image,
// revision, region, endpoint, environment, timeout, memory size, client
// context.
std::string warm_key(const Job& job, std::string_view image);

// The host port of a "port NAME 8080/tcp" answer: the first line whose text
// after its last ':' reads as a 16-bit number decides; 0 or no such line is
// none.
std::optional<std::uint16_t> parse_port_mapping(std::string_view output);

// The environment file the engine reads at start, one NAME=VALUE a line.
// A value a line cannot hold (a line break in it) is named alone in the file
// and handed over in `engine_env` instead, where the engine looks such names
// up; either way no value appears on the engine's command line. A name no
// line can hold is refused with a message.
struct EnvFile {
    std::string text;
    StringMap engine_env;
};
std::expected<EnvFile, std::string> build_env_file(const StringMap& environment);

// The arguments of the engine's start command after the program name.
std::vector<std::string> start_arguments(ContainerEngine engine, const std::string& name,
                                         const std::string& env_file_path, const std::string& image);

// One invocation: reuses a warm container of the same function and key or
// starts a new one, posts the event to its RIE and reads its new log output.
// `pool` may be none, when warm containers are simply not kept.
ExecutorOutcome run_rie_container(const std::string& event, const Job& job, const ContainerExecutor& executor,
                                  WarmPool* pool, std::optional<Deadline> deadline,
                                  const process::Cutoff* cutoff = nullptr);

}  // namespace velk::lambda::executor
