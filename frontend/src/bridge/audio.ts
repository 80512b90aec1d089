import { host } from "./host";

const AUDIO_BASE = "didad-arori://localhost/";

// The whole id is one path segment: a slash in it is encoded.
export function audioUrl(id: string): string {
  return (host()?.audioBase ?? AUDIO_BASE) + encodeURIComponent(id);
}
