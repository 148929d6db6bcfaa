/*
 * Builds the settings page by joining four fixed pieces of HTML with three escaped values between
 * them: the current address, the default server origin and a status text. The page's own script
 * checks what the user enters and posts a JSON message through window.ipc to connect or to forget
 * permissions. status_script changes the status line of a page that is already loaded, so no new
 * rendering is needed for a message.
 */
#include "desktop/settings_page.hpp"

#include "common/json.hpp"
#include "settings/settings.hpp"

namespace quillmoor::desktop {
namespace {

// Ends inside the open quote of the value attribute, so the text appended next must be escaped.
// Keep "<head>" in exactly this form: the local host searches for it to insert the configuration
// script. A closing parenthesis followed by a double quote would end the raw string early, here
// and in the pieces below.
constexpr std::string_view kBeforeAddress = R"(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<script src="/theme-init.js"></script>
<link rel="stylesheet" href="/themes.css">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillmoor QM</title>
<style>
html,body{height:100%;margin:0}
body{display:flex;align-items:center;justify-content:center;min-height:100vh;box-sizing:border-box;padding:24px;background:var(--bg,#111219);color:var(--text,#eeeff5);font-family:"Segoe UI",sans-serif}
main{width:100%;max-width:460px;box-sizing:border-box;padding:30px;border:1px solid var(--border,#2a2d3a);border-radius:18px;background:var(--panel,#181a24);box-shadow:0 24px 60px rgba(0,0,0,.35)}
.brand{display:flex;align-items:center;gap:12px;margin-bottom:14px}
.mark{display:flex;align-items:center;justify-content:center;width:42px;height:42px;border-radius:12px;background:var(--accent,#6c7cff);color:var(--accent-ink,#fff);font-weight:700}
h1{margin:0;font-size:22px}
p{margin:0 0 16px;color:var(--text-secondary,#b7bacb);line-height:1.45}
label{display:block;margin-bottom:6px;font-size:13px;color:var(--muted,#8b8fa3)}
input,button{width:100%;box-sizing:border-box;padding:12px;border-radius:9px;font:inherit}
input{border:1px solid var(--muted,#8b8fa3);background:var(--surface,#0f1016);color:var(--text,#eeeff5);outline:none}
input:focus{border-color:var(--accent,#6c7cff);box-shadow:0 0 0 3px var(--accent-soft,rgba(108,124,255,.25))}
input:focus-visible,button:focus-visible{outline:2px solid var(--accent,#6c7cff);outline-offset:2px}
button{margin-top:12px;border:0;background:var(--accent,#6c7cff);color:var(--accent-ink,#fff);font-weight:600;cursor:pointer}
button.secondary{background:transparent;border:1px solid var(--border,#2a2d3a);color:var(--text,#eeeff5);font-weight:500}
button.link{width:auto;margin:0;padding:0;background:none;color:var(--accent-text,#cef392);font-size:12px;font-weight:500;text-decoration:underline}
#status{min-height:20px;margin:12px 0 0;font-size:12px;color:var(--warning,#f0b429)}
.hint{margin:8px 0 0;font-size:12px;color:var(--muted,#8b8fa3)}
</style>
</head>
<body>
<main>
<div class="brand"><div class="mark">QM</div><h1>Quillmoor</h1></div>
<p>Подключись к своему серверу. Для работы без интернета сервер и домашняя сеть должны быть доступны по LAN.</p>
<form id="connect">
<label for="server">HTTPS-адрес сервера</label>
<input id="server" name="server" value=")";

// The first quote closes value and the last one opens placeholder.
constexpr std::string_view kBeforePlaceholder = R"(" placeholder=")";

// The back button needs type="button", since a button in a form submits it by default.
constexpr std::string_view kBeforeStatus = R"(" autocomplete="url" required>
<button type="submit">Подключиться</button>
<button type="button" id="back" class="secondary">Назад</button>
</form>
<p id="status" role="status">)";

constexpr std::string_view kAfterStatus = R"(</p>
<p class="hint">Настройки сервера сохраняются на этом компьютере.</p>
<p class="hint">Микрофон и камеру Quillmoor запрашивает один раз и запоминает ответ. <button type="button" id="forget" class="link">Спрашивать снова</button></p>
</main>
<script>
document.getElementById('connect').addEventListener('submit', function (event) {
  event.preventDefault();
  var status = document.getElementById('status');
  var server = document.getElementById('server');
  var url;
  try {
    url = new URL(server.value.trim());
  } catch (error) {
    status.textContent = 'Укажи полный HTTPS-адрес, например ' + server.placeholder;
    return;
  }
  if (url.protocol !== 'https:' || !url.hostname || url.username || url.password) {
    status.textContent = 'Укажи HTTPS-адрес Quillmoor без логина и пароля.';
    return;
  }
  status.textContent = 'Подключаюсь…';
  window.ipc.postMessage(JSON.stringify({ action: 'connect', url: url.origin }));
});
// Back to the client without saving anything.
function back() {
  location.href = '/';
}
document.getElementById('back').addEventListener('click', back);
document.addEventListener('keydown', function (event) {
  if (event.key === 'Escape' && !event.defaultPrevented) {
    event.preventDefault();
    back();
  }
});
document.getElementById('forget').addEventListener('click', function () {
  window.ipc.postMessage(JSON.stringify({ action: 'forget_permissions' }));
});
</script>
</body>
</html>
)";

}  // namespace

std::string render_settings_page(std::string_view current_address, std::string_view status) {
    std::string page;
    // The 256 is room for the three values and the short piece between them; longer values only
    // make the string grow.
    page.reserve(kBeforeAddress.size() + kBeforeStatus.size() + kAfterStatus.size() + 256);
    page += kBeforeAddress;
    page += html_escape(current_address);
    page += kBeforePlaceholder;
    // Filled in even when it equals the current address, because the page's script also reads the
    // placeholder for its error message.
    page += html_escape(settings::default_server_origin());
    page += kBeforeStatus;
    page += html_escape(status);
    page += kAfterStatus;
    return page;
}

std::string html_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size() + 16);
    // One pass into a new string, so the ampersand of a finished entity is not escaped again: "<&"
    // becomes "&lt;&amp;".
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&quot;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// Uses JSON quoting and not html_escape, because textContent takes plain text and would show
// entities literally. Run it only once the page has its "status" element: before that
// getElementById returns null and the assignment throws.
std::string status_script(std::string_view text) {
    return "document.getElementById('status').textContent=" + json::quote(text) + ";";
}

}  // namespace quillmoor::desktop
