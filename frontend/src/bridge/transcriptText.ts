// A recording's text as its transcript view shows it, for every export and
// copy of "the text": the segments' shown texts, a paragraph per speaker
// change (the stored text only when no segment has any).
import { appCommands } from "./commands";

export async function transcriptPlainText(id: string): Promise<string> {
  const text = await appCommands.transcript_text(id, { format: "txt", timestamps: false, speakers: false });
  return typeof text === "string" ? text : "";
}
