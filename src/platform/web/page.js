// The page's side of the web backend (web_backend.cpp): the waits' timers,
// the canvas, fullscreen, the key file in the browser's storage, the
// buttons, picking or dropping a recording, and the `zindrel` object.
//
// window.zindrel, for tests and tools:
//   zindrel.picture()        the screen as it stands, unscaled (320x200 or
//                            640x400), as a PNG data URL: the same pixels as
//                            zindrel-headless's dump NAME.png
//   zindrel.stateHash()      the state hash of the state log (video mode,
//                            memory, palette, text screen) in 16 hex digits
//   zindrel.status()         {running, kind ("play", "record", "playback"),
//                            runs (started so far), exitStatus (of the last
//                            run that ended, or null), firstPictureMs}
//   zindrel.restart()        a new run of the game (the one under way ends)
//   zindrel.record()         a new run, recorded; it is offered for download
//                            when it ends (by quitting, or zindrel.stop())
//   zindrel.stop()           ends the run under way as quitting does
//   zindrel.play(bytes, fast, fastUntilMs)  plays a recording (Uint8Array)
//                            back; fast: as fast as the page can, not at its
//                            own speed (with fastUntilMs: only its first so
//                            many milliseconds)
//   zindrel.recording()      the last recording made in the page (Uint8Array)
//                            or null
//   zindrel.heldKeys()       how many keys the page holds down
//   zindrel.trace(on)        starts afresh (true) or stops collecting every sleep;
//                            zindrel.traceData() gives [ms, entered,
//                            returned] rows (performance.now() times);
//                            zindrel.drawData() [start, end] of every drawing
//
// Everything here runs on the page's one thread, while the program waits.

var ZindrelPage = (function () {
  "use strict";

  // ---- Waits ---------------------------------------------------------------

  // A timer ends a wait's first part, up to SPIN ms before its deadline (the
  // browser's timers may fire a millisecond late); the rest passes in one
  // short busy task, which nothing else in the page can delay.
  var SPIN = 1.5;
  var channel = new MessageChannel();
  var hops = [];
  channel.port1.onmessage = function () {
    var f = hops.shift();
    if (f) {
      f();
    }
  };
  // Runs f in a task of its own. A timer started from such a task has no
  // timer nesting, so the browser's 4 ms clamp never applies to it.
  function hop(f) {
    hops.push(f);
    channel.port2.postMessage(0);
  }

  var pending = null; // the wait under way: {resolve, wake, timer}

  function finish(w) {
    if (pending !== w) {
      return;
    }
    pending = null;
    if (w.timer) {
      clearTimeout(w.timer);
    }
    w.resolve();
  }

  function wait(deadline, wake) {
    return new Promise(function (resolve) {
      var w = {resolve: resolve, wake: wake, timer: 0};
      pending = w;
      function step() {
        if (pending !== w) {
          return;
        }
        var left = deadline - performance.now();
        if (left <= 0) {
          finish(w);
        } else if (wake || left > SPIN) {
          // a wait for a key needs no precise end: one timer, no spinning
          w.timer = setTimeout(function () {
            w.timer = 0;
            hop(step);
          }, wake ? left : left - SPIN);
        } else {
          while (performance.now() < deadline) {}
          finish(w);
        }
      }
      hop(step);
    });
  }

  function inputArrived() {
    if (pending && pending.wake) {
      finish(pending);
    }
  }

  // ---- Picture -------------------------------------------------------------

  var area = document.getElementById("zindrel-area");
  var canvas = document.getElementById("zindrel-screen");
  var context = canvas.getContext("2d", {alpha: false});
  var source = document.createElement("canvas"); // the screen at its own size
  var sourceContext = source.getContext("2d", {alpha: false});
  var drawn = false;
  var firstPictureMs = null;

  function requestDraw() {
    requestAnimationFrame(function () {
      Module._web_frame();
    });
  }

  function imageAt(ptr, w, h) {
    return new ImageData(new Uint8ClampedArray(HEAPU8.buffer, ptr, w * h * 4).slice(), w, h);
  }

  // The largest 4:3 box in the page's area, centred, black around it (the
  // area's background). Sharp scaling: the canvas holds the screen times
  // the largest whole factors that fit (nearest), and the browser's
  // compositor smooths it to the box, off the page's main thread.
  function compose() {
    if (!drawn) {
      return;
    }
    var ratio = window.devicePixelRatio || 1;
    var cw = Math.max(1, Math.round(area.clientWidth * ratio));
    var ch = Math.max(1, Math.round(area.clientHeight * ratio));
    var w = cw;
    var h = Math.floor((cw * 3) / 4);
    if (h > ch) {
      h = ch;
      w = Math.floor((ch * 4) / 3);
    }
    var fw = source.width * Math.max(1, Math.floor(w / source.width));
    var fh = source.height * Math.max(1, Math.floor(h / source.height));
    if (canvas.width !== fw || canvas.height !== fh) {
      canvas.width = fw;
      canvas.height = fh;
    }
    var style = canvas.style;
    var place = [((cw - w) >> 1) / ratio + "px", ((ch - h) >> 1) / ratio + "px", w / ratio + "px", h / ratio + "px"];
    if (style.left !== place[0] || style.top !== place[1] || style.width !== place[2] || style.height !== place[3]) {
      style.left = place[0];
      style.top = place[1];
      style.width = place[2];
      style.height = place[3];
      style.imageRendering = fw === w && fh === h ? "pixelated" : "auto";
    }
    context.imageSmoothingEnabled = false;
    context.drawImage(source, 0, 0, fw, fh);
  }

  var drawRows = [];

  function present(ptr, w, h) {
    var start = performance.now();
    if (source.width !== w || source.height !== h) {
      source.width = w;
      source.height = h;
    }
    sourceContext.putImageData(imageAt(ptr, w, h), 0, 0);
    drawn = true;
    compose();
    var end = performance.now();
    if (firstPictureMs === null) {
      firstPictureMs = end;
    }
    if (drawRows.length < 100000) {
      drawRows.push([start, end]);
    }
  }

  if (typeof ResizeObserver === "function") {
    new ResizeObserver(compose).observe(area);
  } else {
    window.addEventListener("resize", compose);
  }

  function toggleFullscreen() {
    if (document.fullscreenElement) {
      document.exitFullscreen();
    } else if (area.requestFullscreen) {
      area.requestFullscreen().catch(function () {});
    }
  }

  // ---- Key file --------------------------------------------------------------

  var KEY_FILE_ITEM = "zindrel.cfg";
  var MAX_KEY_FILE = 65536;

  // The page's own reads and writes of the working folder, whatever mode
  // the program's save gave the file.
  function withFiles(action) {
    var was = FS.ignorePermissions;
    FS.ignorePermissions = true;
    try {
      return action();
    } finally {
      FS.ignorePermissions = was;
    }
  }

  function storage() {
    try {
      return window.localStorage;
    } catch (e) {
      return null; // storage switched off: no key file is kept
    }
  }

  // The stored key file into the working folder: its bytes from hex, or a
  // value that is not hex as it stands (the program then finds the file
  // damaged and keeps its built-in keys).
  function loadKeyFile(path) {
    withFiles(function () {
      loadKeyFileAs(path);
    });
  }

  function loadKeyFileAs(path) {
    try {
      FS.unlink(path);
    } catch (e) {}
    var store = storage();
    var value = null;
    try {
      value = store ? store.getItem(KEY_FILE_ITEM) : null;
    } catch (e) {}
    if (value === null) {
      return;
    }
    var bytes;
    if (/^(?:[0-9a-fA-F]{2})*$/.test(value) && value.length <= 2 * MAX_KEY_FILE) {
      bytes = new Uint8Array(value.length / 2);
      for (var i = 0; i < bytes.length; ++i) {
        bytes[i] = parseInt(value.substr(2 * i, 2), 16);
      }
    } else {
      value = value.substr(0, MAX_KEY_FILE);
      bytes = new Uint8Array(value.length);
      for (var j = 0; j < value.length; ++j) {
        bytes[j] = value.charCodeAt(j) & 0xff;
      }
    }
    FS.writeFile(path, bytes);
  }

  function storeKeyFile(path) {
    var store = storage();
    if (!store) {
      return;
    }
    var bytes = withFiles(function () {
      return FS.readFile(path);
    });
    var hex = "";
    for (var i = 0; i < bytes.length; ++i) {
      hex += (bytes[i] < 16 ? "0" : "") + bytes[i].toString(16);
    }
    try {
      store.setItem(KEY_FILE_ITEM, hex);
    } catch (e) {}
  }

  // ---- Runs ----------------------------------------------------------------

  var KINDS = ["play", "record", "playback", "room"];
  var PLAYBACK_PATH = "/tmp/playback.zrp";
  var notice = document.getElementById("zindrel-notice");
  var noticeText = document.getElementById("zindrel-notice-text");
  var recordButton = document.getElementById("zindrel-record");
  var download = document.getElementById("zindrel-download");
  var fastBox = document.getElementById("zindrel-fast");
  var status = {running: false, kind: "play", runs: 0, exitStatus: null};
  var lastRecording = null;
  var downloadUrl = null;

  function printed() {
    var text = Module.printed.join("\n");
    Module.printed.length = 0;
    return text;
  }

  function runStarted(kind) {
    status.running = true;
    status.kind = KINDS[kind] || "play";
    status.runs += 1;
    printed();
    notice.hidden = true;
    recordButton.textContent = status.kind === "record" ? "Stop recording" : "Record";
  }

  function runEnded(exitStatus, recordingPath) {
    status.running = false;
    status.exitStatus = exitStatus;
    recordButton.textContent = "Record";
    if (recordingPath) {
      try {
        lastRecording = FS.readFile(recordingPath);
        if (downloadUrl) {
          URL.revokeObjectURL(downloadUrl);
        }
        downloadUrl = URL.createObjectURL(new Blob([lastRecording], {type: "application/octet-stream"}));
        download.href = downloadUrl;
        download.hidden = false;
      } catch (e) {
        lastRecording = null;
      }
    }
    noticeText.textContent = printed();
    notice.hidden = false;
  }

  function request(kind, fast, fastUntilMs) {
    Module._web_request(kind, fast ? 1 : 0, fastUntilMs || 0);
  }

  function play(bytes, fast, fastUntilMs) {
    FS.writeFile(PLAYBACK_PATH, bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes));
    request(2, fast, fastUntilMs);
  }

  function playFile(file) {
    if (!file) {
      return;
    }
    var reader = new FileReader();
    reader.onload = function () {
      play(new Uint8Array(reader.result), fastBox.checked);
    };
    reader.readAsArrayBuffer(file);
  }

  function button(id, action) {
    var element = document.getElementById(id);
    element.addEventListener("click", function () {
      action();
      element.blur(); // keys go back to the game, not to the button
    });
  }

  button("zindrel-fullscreen", toggleFullscreen);
  button("zindrel-again", function () {
    request(0, false);
  });
  button("zindrel-record", function () {
    if (status.running && status.kind === "record") {
      Module._web_stop();
    } else {
      request(1, false);
    }
  });
  var picker = document.getElementById("zindrel-pick");
  picker.addEventListener("change", function () {
    playFile(picker.files[0]);
    picker.value = "";
    picker.blur();
  });
  document.addEventListener("dragover", function (event) {
    event.preventDefault();
  });
  document.addEventListener("drop", function (event) {
    event.preventDefault();
    playFile(event.dataTransfer.files[0]);
  });
  // On the exit notice Enter starts again.
  window.addEventListener("keydown", function (event) {
    if (!status.running && !notice.hidden && (event.code === "Enter" || event.code === "NumpadEnter") && !event.altKey) {
      request(0, false);
    }
  });

  var padsText = document.getElementById("zindrel-pads");

  function showPads(summary) {
    padsText.textContent = summary;
  }

  // ---- Trace -----------------------------------------------------------------

  var traceRows = [];

  function traceSleep(ms, entered, returned) {
    traceRows.push([ms, entered, returned]);
  }

  window.zindrel = {
    picture: function () {
      var sp = stackSave();
      var sizes = stackAlloc(8);
      var ptr = Module._web_picture(sizes, sizes + 4);
      var w = HEAP32[sizes >> 2];
      var h = HEAP32[(sizes + 4) >> 2];
      stackRestore(sp);
      var c = document.createElement("canvas");
      c.width = w;
      c.height = h;
      c.getContext("2d").putImageData(imageAt(ptr, w, h), 0, 0);
      return c.toDataURL("image/png");
    },
    stateHash: function () {
      return UTF8ToString(Module._web_state_hash());
    },
    status: function () {
      return {
        running: status.running,
        kind: status.kind,
        runs: status.runs,
        exitStatus: status.exitStatus,
        firstPictureMs: firstPictureMs,
      };
    },
    restart: function () {
      request(0, false);
    },
    record: function () {
      request(1, false);
    },
    stop: function () {
      Module._web_stop();
    },
    play: play,
    recording: function () {
      return lastRecording;
    },
    heldKeys: function () {
      return Module._web_held_count();
    },
    trace: function (on) {
      if (on) {
        traceRows.length = 0;
        drawRows.length = 0;
      }
      Module._web_set_tracing(on ? 1 : 0);
    },
    traceData: function () {
      return traceRows.slice();
    },
    drawData: function () {
      return drawRows.slice();
    },
  };

  return {
    wait: wait,
    inputArrived: inputArrived,
    requestDraw: requestDraw,
    present: present,
    toggleFullscreen: toggleFullscreen,
    loadKeyFile: loadKeyFile,
    storeKeyFile: storeKeyFile,
    runStarted: runStarted,
    runEnded: runEnded,
    showPads: showPads,
    traceSleep: traceSleep,
  };
})();
