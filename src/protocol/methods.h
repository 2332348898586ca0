// Names of the methods the control plane calls ("req") and the streams it
// opens ("stream" with op "open"). The records each one reads and answers
// with are in the *_records.h files beside this one.
#pragma once

#include <string_view>

namespace halvo::protocol {

// Calls: params -> result.
inline constexpr std::string_view kMethodPing = "ping";                 // none -> PingResult
inline constexpr std::string_view kMethodRuntimeList = "runtime.list";  // RuntimeListParams -> RuntimeListResult
inline constexpr std::string_view kMethodRuntimeGet = "runtime.get";    // RuntimeGetParams -> RuntimeInfo
inline constexpr std::string_view kMethodRuntimeMetrics =
    "runtime.metrics";                                                      // RuntimeMetricsParams -> runtime::Metrics
inline constexpr std::string_view kMethodRuntimeAction = "runtime.action";  // RuntimeActionParams -> none
inline constexpr std::string_view kMethodRuntimeCreate = "runtime.create";  // RuntimeCreateParams -> CreateResult
inline constexpr std::string_view kMethodRuntimeUpdate = "runtime.update";  // RuntimeUpdateParams -> none
// The result is the runtime's own JSON document, embedded as it comes.
inline constexpr std::string_view kMethodRuntimeInspect = "runtime.inspect";  // RuntimeInspectParams
inline constexpr std::string_view kMethodRuntimeRemove = "runtime.remove";    // RuntimeRemoveParams -> none
inline constexpr std::string_view kMethodRuntimeExec = "runtime.exec";        // RuntimeExecParams -> RuntimeExecResult

inline constexpr std::string_view kMethodFSRoots = "fs.roots";      // FSRootsParams -> FSRootsResult
inline constexpr std::string_view kMethodFSList = "fs.list";        // FSListParams -> FSListResult
inline constexpr std::string_view kMethodFSStat = "fs.stat";        // FSStatParams -> FSEntry
inline constexpr std::string_view kMethodFSRead = "fs.read";        // FSReadParams -> FSReadResult
inline constexpr std::string_view kMethodFSWrite = "fs.write";      // FSWriteParams -> none
inline constexpr std::string_view kMethodFSMkdir = "fs.mkdir";      // FSMkdirParams -> none
inline constexpr std::string_view kMethodFSRename = "fs.rename";    // FSRenameParams -> none
inline constexpr std::string_view kMethodFSCreate = "fs.create";    // FSCreateParams -> none
inline constexpr std::string_view kMethodFSCopy = "fs.copy";        // FSCopyParams -> none
inline constexpr std::string_view kMethodFSChmod = "fs.chmod";      // FSChmodParams -> none
inline constexpr std::string_view kMethodFSDelete = "fs.delete";    // FSDeleteParams -> none
inline constexpr std::string_view kMethodFSArchive = "fs.archive";  // FSArchiveParams -> none
inline constexpr std::string_view kMethodFSExtract = "fs.extract";  // FSExtractParams -> none

// DockerResourceParams -> an object with one key named after the kind.
inline constexpr std::string_view kMethodDockerResourceList = "docker.resource.list";
inline constexpr std::string_view kMethodDockerResourceCreate = "docker.resource.create";  // -> none
inline constexpr std::string_view kMethodDockerResourceRemove = "docker.resource.remove";  // -> none
// DockerResourceParams -> the prune result record.
inline constexpr std::string_view kMethodDockerResourcePrune = "docker.resource.prune";
// No params (the payload is not read) -> the disk usage record.
inline constexpr std::string_view kMethodDockerDiskUsage = "docker.diskusage";

inline constexpr std::string_view kMethodAgentUpdate = "agent.update";    // AgentUpdateParams -> AgentUpdateResult
inline constexpr std::string_view kMethodAgentPlugins = "agent.plugins";  // none -> PluginsResult

// The named terminal sessions the agent holds, and ending one of them.
inline constexpr std::string_view kMethodTerminalSessions = "terminal.sessions";  // none -> TerminalSessionsResult
inline constexpr std::string_view kMethodTerminalClose = "terminal.close";        // TerminalCloseParams -> none
// The hello's feature for the two.
inline constexpr std::string_view kFeatureTerminalSessions = "terminal.sessions";

// Streams: open params, then frames until "close".
// Agent sends "data" frames, each the JSON text of one LogLine.
inline constexpr std::string_view kMethodRuntimeLogs = "runtime.logs";  // RuntimeLogsParams
// Raw bytes both ways in "data" frames.
inline constexpr std::string_view kMethodRuntimeConsole = "runtime.console";  // RuntimeConsoleParams
// Raw bytes both ways in "data" frames; TerminalCtrl in "ctrl" frames.
inline constexpr std::string_view kMethodTerminalOpen = "terminal.open";  // TerminalParams
// Agent sends one "ctrl" frame with FSDownloadMeta, then the content in "data" frames.
inline constexpr std::string_view kMethodFSDownload = "fs.download";  // FSDownloadParams
// Control plane sends the content in "data" frames, then a "ctrl" frame with FSUploadCtrl.
inline constexpr std::string_view kMethodFSUpload = "fs.upload";  // FSUploadParams

}  // namespace halvo::protocol
