export {
  Agent,
  AgentExitError,
  AgentRejectedError,
  AgentTimeoutError,
  startAgent,
} from "./agent.js";
export type {
  AgentEvents,
  AgentState,
  ExitInfo,
  HelloReply,
  KillResult,
  LogEntry,
  ReadyReport,
  Rejection,
  Report,
  RestartOptions,
  StartOptions,
} from "./agent.js";
export { agentCandidates, agentEnvironment, installedAgentPath, locateAgent, removedVariables } from "./locate.js";
export type * from "./protocol.js";
