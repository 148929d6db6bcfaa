// Offline shell: keeps the app shell in a cache so that a browser which has
// registered this worker can open the client without network. The desktop
// client never registers it; its cache recovery removes registrations of this
// script and every cache named with the "quillmoor-shell-" prefix.
var CACHE_PREFIX = "quillmoor-shell-";
var CACHE_NAME = CACHE_PREFIX + "v18";
var APP_SHELL = ["/", "/manifest.webmanifest", "/quillmoor.svg", "/themes.css", "/theme-init.js"];
var CACHED_DESTINATIONS = ["script", "style", "image", "font"];

self.addEventListener("install", function (event) {
  event.waitUntil(
    caches.open(CACHE_NAME).then(function (cache) {
      return cache.addAll(APP_SHELL);
    }).then(function () {
      return self.skipWaiting();
    })
  );
});

self.addEventListener("activate", function (event) {
  event.waitUntil(
    caches.keys().then(function (names) {
      return Promise.all(names.filter(function (name) {
        return name.indexOf(CACHE_PREFIX) === 0 && name !== CACHE_NAME;
      }).map(function (name) {
        return caches.delete(name);
      }));
    }).then(function () {
      return self.clients.claim();
    })
  );
});

self.addEventListener("fetch", function (event) {
  var request = event.request;
  if (request.method !== "GET") return;
  var url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  // Download pages and versioned binaries are never cached nor replaced.
  if (url.pathname === "/download" || url.pathname.indexOf("/download/") === 0) return;

  if (request.mode === "navigate") {
    event.respondWith(
      fetch(request).catch(function () {
        return caches.match("/").then(function (cached) {
          return cached || Response.error();
        });
      })
    );
    return;
  }

  if (CACHED_DESTINATIONS.indexOf(request.destination) !== -1) {
    event.respondWith(
      caches.match(request).then(function (cached) {
        if (cached) return cached;
        return fetch(request).then(function (response) {
          if (response.ok) {
            var copy = response.clone();
            event.waitUntil(caches.open(CACHE_NAME).then(function (cache) {
              return cache.put(request, copy);
            }).catch(function () {}));
          }
          return response;
        });
      })
    );
  }
});
