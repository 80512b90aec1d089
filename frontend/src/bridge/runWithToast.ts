import { showToast } from "../toast";
import { t } from "../texts";
import { errorText } from "./errors";

// Runs a user action: a success toast when asked for, an error toast on
// failure. Never rethrows; undefined tells the caller that it failed.
export async function runWithToast<T>(action: () => Promise<T>, successKey?: string): Promise<T | undefined> {
  let result: T;
  try {
    result = await action();
  } catch (error) {
    showToast("bad", errorText(error));
    return undefined;
  }
  if (successKey) showToast("ok", t(successKey));
  return result;
}
