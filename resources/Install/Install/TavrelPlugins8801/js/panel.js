(function () {
  "use strict";

  var statusLine = document.getElementById("status");

  function showStatus(text, isError) {
    statusLine.textContent = text;
    statusLine.className = isError ? "error" : "";
  }

  function setText(id, value) {
    document.getElementById(id).textContent = value === undefined || value === null ? "—" : String(value);
  }

  function refresh() {
    return TavrelHost.call("documentInfo").then(function (reply) {
      if (!reply.ok) {
        ["doc-name", "doc-artboards", "doc-layers", "doc-selection"].forEach(function (id) {
          setText(id, null);
        });
        showStatus(reply.error, true);
        return;
      }
      setText("doc-name", reply.data.name);
      setText("doc-artboards", reply.data.artboards);
      setText("doc-layers", reply.data.layers);
      setText("doc-selection", reply.data.selection);
      showStatus("", false);
    });
  }

  function argumentsFor(action) {
    if (action === "renameArtboards") {
      return [document.getElementById("prefix").value];
    }
    return [];
  }

  function run(button) {
    var action = button.getAttribute("data-action");
    button.disabled = true;
    showStatus("正在执行…", false);
    TavrelHost.call(action, argumentsFor(action))
      .then(function (reply) {
        showStatus(reply.ok ? reply.data : reply.error, !reply.ok);
        return refresh().then(function () {
          if (reply.ok) {
            showStatus(reply.data, false);
          }
        });
      })
      .then(function () {
        button.disabled = false;
      });
  }

  document.getElementById("refresh").addEventListener("click", refresh);
  Array.prototype.forEach.call(document.querySelectorAll("[data-action]"), function (button) {
    button.addEventListener("click", function () {
      run(button);
    });
  });

  TavrelHost.applyTheme();
  refresh();
})();
