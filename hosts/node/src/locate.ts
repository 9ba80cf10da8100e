// Where the agent's executable is, and the environment it starts with.
import { accessSync, constants } from "node:fs";
import * as path from "node:path";

/** The installed agent of the Debian package. */
export const installedAgentPath = "/usr/bin/proctor-agent";

/**
 * Variables that make the loader or Qt load code of someone else's choosing into the agent. They
 * are removed from its environment unless named in `keepEnvironment`.
 */
export const removedVariables = ["LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH", "QT_PLUGIN_PATH"] as const;

function isExecutable(file: string): boolean {
  try {
    accessSync(file, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

/**
 * The places the agent is looked for, in order: the given executable alone when there is one;
 * otherwise the unpacked bundle beside the application (Electron's `app.asar.unpacked`, or a
 * `proctor-agent` folder beside the application's executable), then the installed agent. Never
 * from an environment variable: the candidate sets those.
 */
export function agentCandidates(executable?: string): string[] {
  if (executable !== undefined) return [executable];
  const candidates: string[] = [];
  const resourcesPath = (process as { resourcesPath?: string }).resourcesPath;
  if (typeof resourcesPath === "string" && resourcesPath !== "") {
    candidates.push(path.join(resourcesPath, "app.asar.unpacked", "proctor-agent", "bin", "proctor-agent"));
  }
  candidates.push(path.join(path.dirname(process.execPath), "proctor-agent", "bin", "proctor-agent"));
  candidates.push(installedAgentPath);
  return candidates;
}

/** The first candidate that can be executed; the given executable as it is, checked by spawning. */
export function locateAgent(executable?: string): string {
  if (executable !== undefined) return executable;
  const candidates = agentCandidates();
  const found = candidates.find(isExecutable);
  if (found === undefined) {
    throw new Error(`No proctor-agent found; looked for ${candidates.join(", ")}`);
  }
  return found;
}

/** `env` without the variables in `removedVariables`, except those kept. */
export function agentEnvironment(
  env: NodeJS.ProcessEnv,
  keep: readonly string[] = [],
): NodeJS.ProcessEnv {
  const result: NodeJS.ProcessEnv = { ...env };
  for (const name of removedVariables) {
    if (!keep.includes(name)) delete result[name];
  }
  return result;
}
