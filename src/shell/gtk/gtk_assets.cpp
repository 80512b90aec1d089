// The placeholder page, its script and the bridge shim; no GTK here, so the
// lookup and the envelope are checked without a display.

#include <glib.h>

#include <array>
#include <string>

#include "dovar/common/json_writer.hpp"
#include "dovar/shell/gtk_shell.hpp"

namespace dovar::shell::gtk {

namespace {

constexpr std::string_view kIndexHtml = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Dovar Ziror</title>
<link rel="icon" href="data:,">
<style>
html, body { margin: 0; height: 100%; font-family: sans-serif; }
body.pill { background: transparent; }
body.pill main { margin: 24px; height: 64px; border-radius: 32px; background: #1d1f24; color: #fff;
  display: flex; align-items: center; justify-content: center; }
body.main main { padding: 2rem; }
</style>
<script src="app.js" defer></script>
</head>
<body>
<main id="view">Dovar Ziror</main>
</body>
</html>
)";

// Keeps what arrives, so that a look at the page shows the shell works.
constexpr std::string_view kAppJs = R"(
(function () {
  const pill = new URLSearchParams(location.search).get('view') === 'pill';
  document.body.className = pill ? 'pill' : 'main';
  const view = document.getElementById('view');
  window.__dovarPage = { navigate: [], events: [] };
  const host = window.__dovarHost;
  if (!host) { view.textContent = 'Dovar Ziror (no host)'; return; }
  view.textContent = pill ? 'Dovar Ziror' : 'Dovar Ziror: ' + host.label;
  host.listen('navigate', (e) => {
    window.__dovarPage.navigate.push(e.payload);
    view.textContent = 'Dovar Ziror: ' + e.payload;
  });
  for (const name of ['pill-state', 'pill-level', 'pill-anchor', 'quit-confirm', 'uninstall-request']) {
    host.listen(name, (e) => window.__dovarPage.events.push([name, e.payload]));
  }
})();
)";

constexpr std::string_view kBridgeJs = R"(
(function () {
  if (window.__dovarHost) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.dovar;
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
  const host = {
    label: __LABEL__,
    invoke(name, args) {
      if (!handler) return Promise.reject('no host');
      const message = { cmd: String(name), args: JSON.stringify(args === undefined ? {} : args) };
      return handler.postMessage(message).then(unwrap);
    },
    listen(name, fn) {
      const id = next++;
      let m = listeners.get(name);
      if (!m) { m = new Map(); listeners.set(name, m); }
      m.set(id, fn);
      return Promise.resolve(() => { m.delete(id); });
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

struct Asset {
    std::string_view path;
    std::string_view type;
    std::string_view bytes;
};

constexpr std::array kAssets{
    Asset{"index.html", "text/html; charset=utf-8", kIndexHtml},
    Asset{"app.js", "text/javascript; charset=utf-8", kAppJs},
};

const Asset* find_asset(std::string_view path) {
    for (const Asset& a : kAssets) {
        if (a.path == path) return &a;
    }
    return nullptr;
}

}  // namespace

std::optional<AppAsset> lookup_app_asset(std::string_view uri) {
    std::string_view rest = uri;
    const std::string prefix = std::string(kPageScheme) + "://";
    if (!rest.starts_with(prefix)) return std::nullopt;
    rest.remove_prefix(prefix.size());
    // The host (always "localhost") goes; so do the query and fragment.
    const std::size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const std::string remainder(rest);
    const Asset* found = find_asset(remainder);
    if (!found) found = find_asset(remainder + ".html");
    if (!found) found = find_asset(remainder + "/index.html");
    if (!found) found = find_asset("index.html");
    return AppAsset{found->path, found->type, found->bytes};
}

std::string bridge_script(std::string_view label) {
    std::string quoted;
    json::Writer w(quoted);
    w.string(label);
    std::string script(kBridgeJs);
    const std::string_view marker = "__LABEL__";
    script.replace(script.find(marker), marker.size(), quoted);
    return script;
}

std::string answer_envelope(const platform::CommandAnswer& answer) {
    using Kind = platform::CommandAnswer::Kind;
    if (answer.kind == Kind::Bytes) {
        gchar* b64 = g_base64_encode(answer.bytes.data(), answer.bytes.size());
        std::string out = std::string(R"({"k":"bin","b64":")") + b64 + "\"}";
        g_free(b64);
        return out;
    }
    const std::string_view value = answer.json.empty() ? std::string_view("null") : std::string_view(answer.json);
    std::string out = answer.kind == Kind::Rejected ? R"({"k":"err","v":)" : R"({"k":"ok","v":)";
    out.append(value).append("}");
    return out;
}

}  // namespace dovar::shell::gtk
