import { afterEach, describe, expect, inject, it } from "vitest";
import { accountCommands, appCommands, askCommands, commandTables, intakeCommands, securityCommands, syncCommands } from ".";
import { installFakeHost, removeHost, settle } from "./fakeHost.test-support";

// The dispatcher's table, written by the CTest run: names in table order and
// the argument keys of each registered body (null while none is registered).
interface ListedCommand {
  name: string;
  args: string[] | null;
}
declare module "vitest" {
  export interface ProvidedContext {
    commandList: ListedCommand[] | null;
  }
}

afterEach(removeHost);

type TableFn = (...args: unknown[]) => Promise<unknown>;
const entries = Object.values(commandTables).flatMap((table) =>
  Object.entries(table as Record<string, TableFn>),
);

describe("command tables", () => {
  it("hold 226 distinct commands in six tables of the listed sizes", () => {
    expect(entries).toHaveLength(226);
    expect(new Set(entries.map(([name]) => name)).size).toBe(226);
    expect(
      [appCommands, securityCommands, accountCommands, syncCommands, askCommands, intakeCommands].map(
        (t) => Object.keys(t).length,
      ),
    ).toEqual([163, 14, 14, 22, 8, 5]);
  });

  it("send each positional parameter under its name, and no object without parameters", async () => {
    const host = installFakeHost();
    for (const [name, fn] of entries) {
      const values = Array.from({ length: fn.length }, (_, i) => `${name}#${i}`);
      await fn(...values);
      const call = host.calls.at(-1)!;
      expect(call.name).toBe(name);
      if (fn.length === 0) {
        expect(call.argCount, name).toBe(0);
      } else {
        expect(Object.values(call.args ?? {}), name).toEqual(values);
      }
    }
  });

  const list = inject("commandList");
  it.skipIf(list === null)("match the dispatcher's table: names and every registered body's argument keys", async () => {
    const listed = list!;
    expect(entries.map(([name]) => name).sort()).toEqual(listed.map((c) => c.name).sort());
    const host = installFakeHost();
    const byName = new Map(entries);
    const mismatched: string[] = [];
    for (const c of listed) {
      if (c.args === null) continue;
      const fn = byName.get(c.name)!;
      await fn(...Array.from({ length: fn.length }, (_, i) => i));
      const sent = Object.keys(host.calls.at(-1)!.args ?? {});
      if (sent.join(",") !== c.args.join(",")) mismatched.push(`${c.name}: sends [${sent}] reads [${c.args}]`);
    }
    expect(mismatched).toEqual([]);
  });

  it("swallow failures of log_ui and lock_touch only", async () => {
    const host = installFakeHost();
    host.answer = () => Promise.reject({ code: "E-APP-01", message: "x" });
    await expect(appCommands.log_ui("view.models")).resolves.toBeNull();
    await expect(securityCommands.lock_touch()).resolves.toBeNull();
    await expect(appCommands.app_info()).rejects.toEqual({ code: "E-APP-01", message: "x" });
    await settle();
  });
});
