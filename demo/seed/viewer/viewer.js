// Small demo viewer: shows the deck from the query and follows the sync status
// through the local API and its event stream.
(function () {
  var params = new URLSearchParams(location.search);
  document.getElementById("deck").textContent = params.get("deck") || "EXT";

  function show(status) {
    var state = document.getElementById("state");
    state.textContent = "Statut : " + status.status;
    state.setAttribute("data-status", status.status);
    document.getElementById("version").textContent = status.version;
    document.getElementById("checked").textContent = status.last_check_utc;
    document.getElementById("files").textContent = String(status.cached_files);
    document.getElementById("message").textContent = status.message || "—";
  }

  fetch("/api/sync/status").then(function (r) { return r.json(); }).then(show).catch(function () {});

  var stream = new EventSource("/events/sync");
  stream.addEventListener("k27_sync", function (e) {
    show(JSON.parse(e.data));
    if (params.get("once") === "1") stream.close();
  });

  document.getElementById("sync").addEventListener("click", function () {
    fetch("/api/sync/now", { method: "POST" }).then(function (r) { return r.json(); }).then(show).catch(function () {});
  });
})();
