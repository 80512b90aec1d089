#pragma once
// A page for the shell tests in place of the front-end build: it records the
// "navigate" payloads and a few pill events in window.__dovarPage, so a test
// can read back what reached the page. Served from a fixture table under the
// real scheme and policy.

#include <string_view>

#include "../frontend_fixture.h"

namespace dovar::shell::testing {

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

inline FixtureAssets recorder_page_assets() {
    FixtureAssets assets;
    assets.add("/index.html", kIndexHtml).add("/app.js", kAppJs);
    return assets;
}

}  // namespace dovar::shell::testing
