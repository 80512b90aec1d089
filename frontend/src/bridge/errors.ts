// How every error reaches the user: the message, then the code in parentheses.

function messageOf(error: unknown): string | undefined {
  if (typeof error === "object" && error !== null && "message" in error) {
    const m = (error as { message: unknown }).message;
    if (m !== undefined && m !== null) return String(m);
  }
  return undefined;
}

export function errorCode(error: unknown): string | undefined {
  if (typeof error === "object" && error !== null && "code" in error) {
    const c = (error as { code: unknown }).code;
    if (c !== undefined && c !== null) return String(c);
  }
  return undefined;
}

export function errorText(error: unknown): string {
  const message = messageOf(error);
  if (message === undefined) return String(error);
  const code = errorCode(error);
  return code === undefined ? message : `${message} (${code})`;
}
