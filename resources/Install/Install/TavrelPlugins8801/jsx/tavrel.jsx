/*
 * ExtendScript side of the Tavrel panel. Every function returns a JSON text {ok, data | error}
 * that js/host.js parses. ExtendScript has no JSON object, so replies are written by hand.
 */
var Tavrel = (function () {
  function quote(text) {
    var s = String(text);
    var out = "\"";
    for (var i = 0; i < s.length; i++) {
      var c = s.charAt(i);
      var code = s.charCodeAt(i);
      if (c === "\"" || c === "\\") {
        out += "\\" + c;
      } else if (code < 0x20) {
        var hex = code.toString(16);
        out += "\\u" + "0000".substr(hex.length) + hex;
      } else {
        out += c;
      }
    }
    return out + "\"";
  }

  function ok(data) {
    if (typeof data === "string") {
      return "{\"ok\":true,\"data\":" + quote(data) + "}";
    }
    var fields = [];
    for (var key in data) {
      if (data.hasOwnProperty(key)) {
        var value = data[key];
        fields.push(quote(key) + ":" + (typeof value === "number" ? String(value) : quote(value)));
      }
    }
    return "{\"ok\":true,\"data\":{" + fields.join(",") + "}}";
  }

  function fail(message) {
    return "{\"ok\":false,\"error\":" + quote(message) + "}";
  }

  function withDocument(work) {
    if (app.documents.length === 0) {
      return fail("没有打开的文档");
    }
    try {
      return work(app.activeDocument);
    } catch (e) {
      return fail("出错: " + e.message);
    }
  }

  function documentInfo() {
    return withDocument(function (doc) {
      return ok({
        name: doc.name,
        artboards: doc.artboards.length,
        layers: doc.layers.length,
        selection: doc.selection ? doc.selection.length : 0
      });
    });
  }

  function fitArtboardToSelection() {
    return withDocument(function (doc) {
      if (!doc.selection || doc.selection.length === 0) {
        return fail("请先选中对象");
      }
      var index = doc.artboards.getActiveArtboardIndex();
      doc.fitArtboardToSelectedArt(index);
      return ok("画板 " + (index + 1) + " 已适合选中对象");
    });
  }

  function outlineSelectedText() {
    return withDocument(function (doc) {
      var items = doc.selection || [];
      var count = 0;
      // Outlining replaces the frame, so collect the frames first.
      var frames = [];
      for (var i = 0; i < items.length; i++) {
        if (items[i].typename === "TextFrame") {
          frames.push(items[i]);
        }
      }
      for (var j = 0; j < frames.length; j++) {
        frames[j].createOutline();
        count++;
      }
      return count > 0 ? ok("已将 " + count + " 个文字对象转为轮廓") : fail("选中对象中没有文字");
    });
  }

  function renameArtboards(prefix) {
    return withDocument(function (doc) {
      var base = String(prefix || "").replace(/^\s+|\s+$/g, "");
      if (base === "") {
        return fail("请输入画板名称前缀");
      }
      for (var i = 0; i < doc.artboards.length; i++) {
        doc.artboards[i].name = base + " " + (i + 1);
      }
      return ok("已重命名 " + doc.artboards.length + " 个画板");
    });
  }

  function exportArtboardsPng() {
    return withDocument(function (doc) {
      // An unsaved document has no folder to export next to.
      var dir = doc.path;
      if (!dir || dir.fsName === "") {
        return fail("请先保存文档");
      }
      var folder = new Folder(dir.fsName + "/" + doc.name.replace(/\.[^.]+$/, "") + "_png");
      if (!folder.exists && !folder.create()) {
        return fail("无法创建文件夹 " + folder.fsName);
      }
      var options = new ExportOptionsPNG24();
      options.artBoardClipping = true;
      options.antiAliasing = true;
      options.transparency = true;
      var active = doc.artboards.getActiveArtboardIndex();
      for (var i = 0; i < doc.artboards.length; i++) {
        doc.artboards.setActiveArtboardIndex(i);
        var name = doc.artboards[i].name.replace(/[\\\/:*?"<>|]/g, "_");
        doc.exportFile(new File(folder.fsName + "/" + (i + 1) + "_" + name + ".png"), ExportType.PNG24, options);
      }
      doc.artboards.setActiveArtboardIndex(active);
      return ok("已导出 " + doc.artboards.length + " 个画板到 " + folder.fsName);
    });
  }

  return {
    documentInfo: documentInfo,
    fitArtboardToSelection: fitArtboardToSelection,
    outlineSelectedText: outlineSelectedText,
    renameArtboards: renameArtboards,
    exportArtboardsPng: exportArtboardsPng
  };
})();
