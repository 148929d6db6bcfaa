// Applies the stored colour theme before the first paint. The value is only
// checked for shape here; the client validates it against the theme list later.
(function () {
  try {
    var theme = window.localStorage.getItem("qm-theme");
    if (theme && /^[a-z]{3,12}$/.test(theme)) {
      document.documentElement.setAttribute("data-theme", theme);
    }
  } catch (error) {
    // Restricted storage must never stop the client from starting.
  }
})();
