/*
 * A thin bridge to the CEP runtime. The panel talks to Illustrator only through
 * window.__adobe_cep__.evalScript, which runs ExtendScript in the host and hands back its
 * result as a string.
 */
(function (global) {
  "use strict";

  var cep = global.__adobe_cep__;

  function available() {
    return !!cep && typeof cep.evalScript === "function";
  }

  // Quotes a value as an ExtendScript string literal, so that user input never becomes code.
  function quote(value) {
    return JSON.stringify(String(value))
      .replace(/\u2028/g, "\\u2028")
      .replace(/\u2029/g, "\\u2029");
  }

  // Calls a function of the panel's ExtendScript (jsx/tavrel.jsx) with string arguments and
  // resolves with the parsed JSON reply {ok, data | error}.
  function call(name, args) {
    return new Promise(function (resolve) {
      if (!available()) {
        resolve({ ok: false, error: "未在 Illustrator 中运行" });
        return;
      }
      var list = (args || []).map(quote).join(",");
      cep.evalScript("Tavrel." + name + "(" + list + ")", function (reply) {
        if (reply === "EvalScript error.") {
          resolve({ ok: false, error: "脚本执行失败" });
          return;
        }
        try {
          resolve(JSON.parse(reply));
        } catch (e) {
          resolve({ ok: false, error: "无法读取脚本结果" });
        }
      });
    });
  }

  // Panel brightness: the host reports its panel background colour in the skin info.
  function applyTheme() {
    var theme = "theme-dark";
    if (available() && typeof cep.getHostEnvironment === "function") {
      try {
        var env = JSON.parse(cep.getHostEnvironment());
        var c = env.appSkinInfo.panelBackgroundColor.color;
        theme = (c.red + c.green + c.blue) / 3 > 128 ? "theme-light" : "theme-dark";
      } catch (e) {
        // keep the dark default
      }
    }
    document.body.className = theme;
  }

  global.TavrelHost = { available: available, call: call, applyTheme: applyTheme };
})(window);
