// Boot watchdog of the entry page. Runs synchronously in the head, before the
// application bundle: it shows why the interface did not come up (a file that
// failed to load, a script error, a rejected promise or no start within ten
// seconds) and offers a reload and a cache recovery into safe mode.
(function () {
  "use strict";

  // Start marks for the start-up benchmark: boot, bundle evaluated, ready.
  try {
    performance.mark("qm:boot");
  } catch (error) {
    // An engine without User Timing starts all the same.
  }

  var STARTUP_TIMEOUT_MS = 10000;
  var SHELL_CACHE_PREFIX = "quillmoor-shell-";
  var REPORT_PATH = "/api/client-error";
  var RECOVERY_FALLBACK_MS = 5000;

  var state = {
    status: "pending",
    code: "",
    message: "",
    asset: "",
    reported: false,
    timeout: null,
    userAgent: cut(readUserAgent() || "unknown", 240)
  };

  // 1. Files that fail to load and uncaught errors while the start is pending.
  window.addEventListener("error", function (event) {
    if (state.status !== "pending") return;
    var target = event && event.target;
    if (target && target !== window && typeof target.tagName === "string") {
      var tag = target.tagName.toUpperCase();
      if (tag === "SCRIPT" || (tag === "LINK" && hasToken(target.getAttribute("rel"), "stylesheet"))) {
        var path = assetPath(tag === "SCRIPT" ? target.src : target.href);
        fail("Не удалось загрузить файл интерфейса" + (path ? ": " + path : "."), "startup-asset-load-error", path);
        return;
      }
    }
    if (event && event.message) fail(event.message, "startup-script-error", event.filename);
  }, true);

  // 2. Unhandled promise rejections while the start is pending.
  window.addEventListener("unhandledrejection", function (event) {
    if (state.status !== "pending") return;
    fail(rejectionMessage(event && event.reason), "startup-promise-error");
  });

  // 3. The application reports through these two operations.
  window.__quillmoorBoot = { ready: ready, fail: fail };

  // 4. Controls exist once the document has been parsed.
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", bindControls);
  } else {
    bindControls();
  }

  // 5. The start-up timer.
  state.timeout = setTimeout(function () {
    if (state.status === "pending") {
      fail("Интерфейс не запустился за 10 секунд. Можно повторить загрузку или обновить кэш интерфейса.", "startup-timeout");
    }
  }, STARTUP_TIMEOUT_MS);

  function ready() {
    // A slow start that already timed out may still recover; a real failure stays.
    if (state.status === "failed" && state.code !== "startup-timeout") return;
    state.status = "ready";
    clearTimer();
    var root = byId("root");
    if (root) root.hidden = false;
    render();
  }

  function fail(message, code, asset) {
    if (state.status === "failed") return;
    state.status = "failed";
    state.code = cut(String(code || "client-startup-error"), 80);
    state.message = cleanMessage(message);
    state.asset = assetPath(asset);
    clearTimer();
    render();
    sendReport();
  }

  function clearTimer() {
    if (state.timeout !== null) {
      clearTimeout(state.timeout);
      state.timeout = null;
    }
  }

  function bindControls() {
    var reload = byId("quillmoor-boot-reload");
    if (reload) reload.addEventListener("click", function () { location.reload(); });
    var recover = byId("quillmoor-boot-recover");
    if (recover) recover.addEventListener("click", recoverCache);
    render();
  }

  function render() {
    var screen = byId("quillmoor-boot");
    if (!screen) return;
    screen.hidden = state.status === "ready";
    if (state.status !== "failed") return;
    var loading = byId("quillmoor-boot-loading");
    var error = byId("quillmoor-boot-error");
    var message = byId("quillmoor-boot-message");
    var details = byId("quillmoor-boot-details");
    var root = byId("root");
    if (loading) loading.hidden = true;
    if (error) error.hidden = false;
    if (message) message.textContent = state.message;
    if (details) {
      details.textContent = "Код: " + state.code +
        (state.asset ? "\nФайл: " + state.asset : "") +
        "\nБраузер: " + state.userAgent;
    }
    if (root) root.hidden = true;
  }

  // Only paths reach the screen and the report: every absolute URL in a message
  // is replaced by its path, so no origin or host name is shown.
  function cleanMessage(message) {
    var text = message ? safeString(message) : "";
    if (!text) text = "Интерфейс не смог запуститься.";
    text = text.replace(/[a-z][a-z0-9+.-]*:\/\/[^\s<>"']*/gi, function (url) {
      return assetPath(url);
    });
    return cut(text, 800);
  }

  function assetPath(value) {
    if (!value) return "";
    try {
      return cut(new URL(String(value), document.baseURI || location.href).pathname, 240);
    } catch (error) {
      return "";
    }
  }

  function rejectionMessage(reason) {
    var text = "";
    if (reason) {
      try {
        text = reason.message ? String(reason.message) : String(reason);
      } catch (error) {
        text = "";
      }
    }
    return text || "Неизвестная ошибка запуска";
  }

  function sendReport() {
    if (state.reported) return;
    try {
      var meta = document.querySelector('meta[name="quillmoor-startup-report"]');
      if (!meta || meta.getAttribute("content") !== REPORT_PATH) return;
      state.reported = true;
      var report = {
        code: state.code,
        message: state.message,
        userAgent: state.userAgent,
        asset: state.asset
      };
      var bundle = document.querySelector('script[type="module"][src]');
      if (bundle) {
        var segments = assetPath(bundle.src || bundle.getAttribute("src")).split("/");
        var last = segments[segments.length - 1];
        if (last) report.buildId = cut(last, 120);
      }
      var body = JSON.stringify(report);
      var sent = false;
      if (navigator.sendBeacon) {
        sent = navigator.sendBeacon(REPORT_PATH, new Blob([body], { type: "application/json" }));
      }
      if (!sent) {
        var request = new XMLHttpRequest();
        request.open("POST", REPORT_PATH, true);
        request.setRequestHeader("Content-Type", "application/json");
        request.send(body);
      }
    } catch (error) {
      // The recovery screen must keep working without network access.
    }
  }

  function recoverCache() {
    var button = byId("quillmoor-boot-recover");
    if (button) button.disabled = true;
    var note = byId("quillmoor-boot-note");
    if (note) {
      note.textContent = "Обновляем кэш интерфейса и открываем вход со сбросом качества. Имя и сохранённый доступ остаются на месте.";
    }
    var navigated = false;
    function openSafeMode() {
      if (navigated) return;
      navigated = true;
      location.replace(location.pathname + "?safe=1&boot=" + Date.now());
    }
    try {
      var tasks = [unregisterShellWorkers(), deleteShellCaches()].map(function (task) {
        return task.then(null, function () {});
      });
      Promise.all(tasks).then(openSafeMode);
      // A browser that never settles one of the tasks must not keep the user here.
      setTimeout(openSafeMode, RECOVERY_FALLBACK_MS);
    } catch (error) {
      navigated = true;
      location.replace("/?safe=1");
    }
  }

  function unregisterShellWorkers() {
    var container = navigator.serviceWorker;
    if (!container || typeof container.getRegistrations !== "function") return Promise.resolve();
    var scriptUrl = location.protocol + "//" + location.host + "/sw.js";
    return container.getRegistrations().then(function (registrations) {
      return Promise.all(registrations.filter(function (registration) {
        return [registration.active, registration.waiting, registration.installing].some(function (worker) {
          return !!worker && worker.scriptURL === scriptUrl;
        });
      }).map(function (registration) {
        return registration.unregister();
      }));
    });
  }

  function deleteShellCaches() {
    var storage = window.caches;
    if (!storage || typeof storage.keys !== "function") return Promise.resolve();
    return storage.keys().then(function (names) {
      return Promise.all(names.filter(function (name) {
        return name.indexOf(SHELL_CACHE_PREFIX) === 0;
      }).map(function (name) {
        return storage.delete(name);
      }));
    });
  }

  function readUserAgent() {
    try {
      return String(navigator.userAgent || "");
    } catch (error) {
      return "";
    }
  }

  function safeString(value) {
    try {
      return String(value);
    } catch (error) {
      return "";
    }
  }

  function hasToken(list, token) {
    return String(list || "").toLowerCase().split(/\s+/).indexOf(token) !== -1;
  }

  function byId(id) {
    return document.getElementById(id);
  }

  function cut(text, length) {
    return text.length > length ? text.slice(0, length) : text;
  }
})();
