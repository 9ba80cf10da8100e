// The demo's job in a few lines: start the agent, print its reports and end every forbidden
// application it reports, until Ctrl-C.
import { startAgent } from "../dist/esm/index.js";

const agent = await startAgent({ executable: process.argv[2] });
console.log("version", await agent.currentVersion(), "devices", await agent.availableDevices());
agent.on("device-status", (device) => console.log("default output", device.name, device.isAuthorized));
agent.on("unresponsive", () => console.log("the agent does not answer"));
agent.on("exit", (exit) => console.log("the agent ended", exit.code ?? exit.signal));
agent.on("forbidden-program", (apps) => {
  for (const app of apps) agent.kill(app).then((end) => console.log(app.name, end.outcome), console.error);
});
process.on("SIGINT", () => agent.stop());
