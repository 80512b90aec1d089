// The bridge shim and the answer envelope; no GTK here, so both are checked
// without a display. The pages themselves come from the front-end table.

#include <glib.h>

#include <string>

#include "dovar/common/json_writer.hpp"
#include "dovar/shell/gtk_shell.hpp"

namespace dovar::shell::gtk {

namespace {

// make_window() in gtk_shell.cpp injects this script, and it returns early where a host exists
// already. invoke() and shell() post a message and settle their promise through unwrap(), which
// reads the envelopes built by answer_envelope(): "ok" gives the value, "err" throws it and "bin"
// becomes an ArrayBuffer. The shell delivers events through __emit, which walks a copy of the
// listeners so that one may unsubscribe while it is called. The host is frozen before it is put on
// the window, so a page cannot swap its functions.
constexpr std::string_view kBridgeJs = R"(
(function () {
  if (window.__dovarHost) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.dovar;
  const shellHandler = handlers && handlers.dovarShell;
  const paintedHandler = handlers && handlers.dovarPainted;
  const listeners = new Map();
  let next = 1;
  function unwrap(text) {
    const e = JSON.parse(text);
    if (e.k === 'bin') {
      const s = atob(e.b64);
      const bytes = new Uint8Array(s.length);
      for (let i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
      return bytes.buffer;
    }
    if (e.k === 'err') throw e.v;
    return e.v;
  }
  // The code of a page that has gone may still run when a late answer comes,
  // and its `window` is then the next page's: such answers settle nothing.
  let gone = false;
  window.addEventListener('pagehide', () => { gone = true; });
  window.addEventListener('pageshow', () => { gone = false; });
  const never = new Promise(() => {});
  function answered(sent) {
    return sent.then((text) => (gone ? never : unwrap(text)), (err) => (gone ? never : Promise.reject(err)));
  }
  // The shell's own operations; the shell checks each against the grants.
  function shell(op, args) {
    if (!shellHandler) return Promise.reject('no host');
    const message = { op: String(op), args: JSON.stringify(args === undefined ? {} : args) };
    return answered(shellHandler.postMessage(message));
  }
  const host = {
    label: __LABEL__,
    audioBase: 'didad-arori://localhost/',
    invoke(name, args) {
      if (!handler) return Promise.reject('no host');
      const message = { cmd: String(name), args: JSON.stringify(args === undefined ? {} : args) };
      return answered(handler.postMessage(message));
    },
    // Events sent before the subscription resolves are not delivered.
    listen(name, fn) {
      name = String(name);
      return shell('event.listen', { event: name }).then(() => {
        const id = next++;
        let m = listeners.get(name);
        if (!m) { m = new Map(); listeners.set(name, m); }
        m.set(id, fn);
        return () => {
          if (m.delete(id)) shell('event.unlisten', { event: name }).catch(() => {});
        };
      });
    },
    shell,
    // The first frame is on the screen ("content": the first one with the
    // window's content); only a start-up trace listens.
    painted(what) {
      if (paintedHandler) paintedHandler.postMessage(what === 'content' ? 'content' : '');
    },
  };
  Object.defineProperty(host, '__emit', {
    value(name, payload) {
      const m = listeners.get(name);
      if (!m) return;
      for (const fn of Array.from(m.values())) {
        try { fn({ event: name, payload }); } catch (err) { console.error(err); }
      }
    },
  });
  Object.defineProperty(window, '__dovarHost', { value: Object.freeze(host) });
})();
)";

}  // namespace

// The label goes through the JSON writer, so quotes or backslashes in it cannot end the script's
// string early; the label main turns the placeholder into "main" with its quotes. The placeholder
// must stay in the script, because the position found for it is used unchecked.
std::string bridge_script(std::string_view label) {
    std::string quoted;
    json::Writer w(quoted);
    w.string(label);
    std::string script(kBridgeJs);
    const std::string_view marker = "__LABEL__";
    script.replace(script.find(marker), marker.size(), quoted);
    return script;
}

// Bytes travel as base64 because the reply is a string: the bytes 1, 2, 3 give
// {"k":"bin","b64":"AQID"}. The json field is pasted in as it is and so must already be valid JSON
// text.
std::string answer_envelope(const platform::CommandAnswer& answer) {
    using Kind = platform::CommandAnswer::Kind;
    if (answer.kind == Kind::Bytes) {
        gchar* b64 = g_base64_encode(answer.bytes.data(), answer.bytes.size());
        std::string out = std::string(R"({"k":"bin","b64":")") + b64 + "\"}";
        g_free(b64);
        return out;
    }
    // An answer without a value still needs one here, as {"k":"ok","v":} would not parse in the
    // page.
    const std::string_view value = answer.json.empty() ? std::string_view("null") : std::string_view(answer.json);
    std::string out = answer.kind == Kind::Rejected ? R"({"k":"err","v":)" : R"({"k":"ok","v":)";
    out.append(value).append("}");
    return out;
}

}  // namespace dovar::shell::gtk
