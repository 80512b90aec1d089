export { host, windowLabel, NO_HOST, type DovarHost, type HostEvent } from "./host";
export { invokeCommand, invokeShell } from "./invoke";
export { listenEvent, endSubscriptions, EVENT_NAMES, type EventName, type EventPayload } from "./events";
export { errorText, errorCode } from "./errors";
export { audioUrl } from "./audio";
export { runWithToast } from "./runWithToast";
export { transcriptPlainText } from "./transcriptText";
export { createEventCache, useEventCache, typesCache, templatesCache, type EventCache } from "./eventCache";
export {
  appCommands,
  securityCommands,
  accountCommands,
  syncCommands,
  askCommands,
  intakeCommands,
  commandTables,
} from "./commands";
