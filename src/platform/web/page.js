// The page's side of the web backend (web_backend.cpp): the waits' timers,
// the canvas, fullscreen and the keyboard lock, the key file in the
// browser's storage, the buttons, picking or dropping a recording, the
// touch controls, the player's bar, the help and the title, and the
// `zindrel` object.
//
// window.zindrel, for tests and tools:
//   zindrel.picture()        the screen as it stands, unscaled (320x200 or
//                            640x400), as a PNG data URL: the same pixels as
//                            zindrel-headless's dump NAME.png
//   zindrel.stateHash()      the state hash of the state log (video mode,
//                            memory, palette, text screen) in 16 hex digits
//   zindrel.status()         {running, kind ("play", "record", "playback"),
//                            runs (started so far), exitStatus (of the last
//                            run that ended, or null), firstPictureMs,
//                            keyboardLocked (Esc locked in fullscreen)}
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
//   zindrel.player()         {position, length (ms of the recording; after
//                            a playback, where it ended and its length),
//                            paused, speed (index: 0 x0.25 ... 2 x1 ... 5 x8),
//                            playing, seekMs (how long the last seek took;
//                            -1: none yet), wait (the program's wait count)}
//   zindrel.pause(on), zindrel.step(), zindrel.seek(ms), zindrel.speed(index)
//                            the player's controls, as its bar and keys work them
//   zindrel.heldKeys()       how many keys the page holds down
//   zindrel.trace(on)        starts afresh (true) or stops collecting every sleep;
//                            zindrel.traceData() gives [ms, entered,
//                            returned] rows (performance.now() times);
//                            zindrel.drawData() [start, end] of every drawing
//   zindrel.shown()          the canvas as drawn, as a PNG data URL
//
// Everything here runs on the page's one thread, while the program waits.

var ZindrelPage = (function () {
  "use strict";

  // ---- Waits ---------------------------------------------------------------

  // A wait is a timer. A timer set from a timer's task is clamped to at
  // least 4 ms once such tasks nest deeply (every wait is entered from the
  // task that ended the one before), so a timer shorter than that is
  // started from a task of its own (a message event), where the clamp never
  // applies.
  var CLAMP = 4;
  var channel = new MessageChannel();
  var hops = [];
  channel.port1.onmessage = function () {
    var f = hops.shift();
    if (f) {
      f();
    }
  };
  function hop(f) {
    hops.push(f);
    channel.port2.postMessage(0);
  }

  var pending = null; // the wait under way: {done, wake, timer, deadline}

  // Ends the wait: the program goes on at once, or (called from the
  // program itself, which cannot go on inside its own call) once the
  // present call is over.
  function finish(w, later) {
    if (pending !== w) {
      return;
    }
    pending = null;
    if (w.timer) {
      clearTimeout(w.timer);
    }
    if (later) {
      Promise.resolve().then(w.done);
    } else {
      w.done();
    }
  }

  // Ends the wait at the first wake-up at or past its deadline (a timer may
  // fire a little early by performance.now()).
  function waitStep(w, hopped) {
    if (pending !== w) {
      return;
    }
    var left = w.deadline - performance.now();
    if (left <= 0) {
      finish(w);
    } else if (left < CLAMP && !hopped) {
      hop(function () {
        waitStep(w, true);
      });
    } else {
      w.timer = setTimeout(function () {
        w.timer = 0;
        waitStep(w, false);
      }, Math.ceil(left));
    }
  }

  // The program's wait (js_wait): done() is called at the deadline (at
  // once, without unwinding the program, if that has passed), or at the
  // next input when wake. A deadline of 0 gives the page's own events a turn.
  function wait(deadline, wake, done) {
    var w = {done: done, wake: wake, timer: 0, deadline: deadline};
    pending = w;
    if (deadline <= 0) {
      hop(function () {
        finish(w);
      });
    } else {
      waitStep(w, false);
    }
  }

  function inputArrived() {
    if (pending && pending.wake) {
      finish(pending, true);
    }
  }

  function interrupt() {
    if (pending) {
      finish(pending, true);
    }
  }

  // ---- Picture -------------------------------------------------------------

  var area = document.getElementById("zindrel-area");
  var canvas = document.getElementById("zindrel-screen");

  // Whether the browser gives a 2D canvas a desynchronized context (Chromium):
  // each drawing then goes to the compositor by itself, straight from the
  // task that drew it, without a frame of the page's own (no style, layout,
  // paint or commit) and without a copy for a placeholder.
  function hasDesynchronized() {
    try {
      var probe = document.createElement("canvas").getContext("2d", {desynchronized: true});
      return !!(probe && probe.getContextAttributes && probe.getContextAttributes().desynchronized);
    } catch (e) {
      return false;
    }
  }

  // The canvas as drawn: desynchronized where the browser can; else through
  // an OffscreenCanvas where it has one (its frames go to the compositor
  // without a frame of the page's, each copied for the placeholder); else
  // the canvas as it is.
  var surface = canvas;
  var context = null;
  if (hasDesynchronized()) {
    context = canvas.getContext("2d", {alpha: false, desynchronized: true});
  } else if (canvas.transferControlToOffscreen) {
    surface = canvas.transferControlToOffscreen();
  }
  context = context || surface.getContext("2d", {alpha: false});
  var firstPictureMs = null;

  // The display's frames, for the program's drawing (web_backend.cpp): their
  // length and the start of one, from a few animation frames at the start,
  // when the page is shown again, and once every FRAME_CLOCK_EVERY ms (the
  // two clocks drift apart slowly). No animation frame is asked for to draw.
  var FRAME_SAMPLES = 12;
  var FRAME_CLOCK_EVERY = 2000;
  var frameLength = 0;
  function sampleFrames(count) {
    var times = [];
    function frame(t) {
      times.push(t);
      if (times.length < count) {
        requestAnimationFrame(frame);
        return;
      }
      if (times.length > 2) {
        var gaps = [];
        for (var i = 1; i < times.length; ++i) {
          gaps.push(times[i] - times[i - 1]);
        }
        gaps.sort(function (a, b) {
          return a - b;
        });
        frameLength = gaps[gaps.length >> 1];
      }
      Module._web_frames(times[times.length - 1], frameLength);
    }
    requestAnimationFrame(frame);
  }
  function startFrameClock() {
    sampleFrames(FRAME_SAMPLES);
    setInterval(function () {
      if (!document.hidden) {
        sampleFrames(1);
      }
    }, FRAME_CLOCK_EVERY);
    document.addEventListener("visibilitychange", function () {
      if (!document.hidden) {
        sampleFrames(FRAME_SAMPLES);
      }
    });
  }

  // The RGBA bytes at ptr as an ImageData, copied out of the wasm memory
  // (which may grow and move) into one kept for each size.
  var images = {};
  function imageAt(ptr, w, h) {
    var image = images[w];
    if (!image || image.height !== h) {
      image = images[w] = new ImageData(w, h);
    }
    image.data.set(HEAPU8.subarray(ptr, ptr + w * h * 4));
    return image;
  }

  // The program's RGBA screen at ptr as an ImageData over the wasm memory
  // itself (no copy), made again only when the memory grew (its buffer
  // changes) or the screen changed size.
  var heapImage = null;
  var heapImagePtr = 0;
  function heapImageAt(ptr, w, h) {
    if (!heapImage || heapImagePtr !== ptr || heapImage.width !== w || heapImage.height !== h ||
        heapImage.data.buffer !== HEAPU8.buffer) {
      heapImage = new ImageData(new Uint8ClampedArray(HEAPU8.buffer, ptr, w * h * 4), w, h);
      heapImagePtr = ptr;
    }
    return heapImage;
  }

  // The largest 4:3 box in the page's area, centred, black around it (the
  // area's background). The canvas holds the screen at its own size and the
  // browser's compositor scales it to the box: nearest-neighbour (every
  // pixel shown is one of the screen's, so text stays sharp, at the cost of
  // pixels one screen pixel wider here and there), or smoothly down to a box
  // smaller than the screen (which keeps every row of a glyph). Called when
  // the area or the screen changes size; it only places the canvas.
  var screenW = 0;
  var screenH = 0;
  var composedRatio = 0;
  function compose() {
    var ratio = window.devicePixelRatio || 1;
    composedRatio = ratio;
    var cw = Math.max(1, Math.round(area.clientWidth * ratio));
    var ch = Math.max(1, Math.round(area.clientHeight * ratio));
    var w = cw;
    var h = Math.floor((cw * 3) / 4);
    if (h > ch) {
      h = ch;
      w = Math.floor((ch * 4) / 3);
    }
    var style = canvas.style;
    var place = [((cw - w) >> 1) / ratio + "px", ((ch - h) >> 1) / ratio + "px", w / ratio + "px", h / ratio + "px"];
    if (style.left !== place[0] || style.top !== place[1] || style.width !== place[2] || style.height !== place[3]) {
      style.left = place[0];
      style.top = place[1];
      style.width = place[2];
      style.height = place[3];
    }
    var rendering = w >= screenW && h >= screenH ? "pixelated" : "auto";
    if (style.imageRendering !== rendering) {
      style.imageRendering = rendering;
    }
  }

  var drawRows = [];

  // The screen (w x h RGBA bytes at ptr) changed in count boxes (four ints
  // each at boxes: left, top, right, bottom): each is put straight on the
  // canvas, so that the browser composites only what changed. A new size
  // comes with the whole screen.
  function present(ptr, w, h, boxes, count) {
    var start = performance.now();
    if (surface.width !== w || surface.height !== h) {
      surface.width = w;
      surface.height = h;
    }
    var image = heapImageAt(ptr, w, h);
    for (var i = 0, at = boxes >> 2; i < count; ++i, at += 4) {
      var x = HEAP32[at];
      var y = HEAP32[at + 1];
      context.putImageData(image, 0, 0, x, y, HEAP32[at + 2] - x, HEAP32[at + 3] - y);
    }
    if (screenW !== w || screenH !== h || composedRatio !== (window.devicePixelRatio || 1)) {
      screenW = w;
      screenH = h;
      compose();
    }
    var end = performance.now();
    if (firstPictureMs === null) {
      firstPictureMs = end;
      document.getElementById("zindrel-loading").hidden = true;
    }
    screenChanged(w);
    if (drawRows.length < 100000) {
      drawRows.push([start, end]);
    }
  }

  if (typeof ResizeObserver === "function") {
    new ResizeObserver(compose).observe(area);
  } else {
    window.addEventListener("resize", compose);
  }

  // ---- Messages, fullscreen ------------------------------------------------

  var message = document.getElementById("zindrel-message");

  // A fault of the page's own (fullscreen refused, storage full, a file that
  // cannot be read) in the bar; "" clears it.
  function showMessage(text) {
    message.textContent = text;
  }

  var stage = document.getElementById("zindrel-stage");
  var keyboardLocked = false;

  // Fullscreen takes the stage (the picture and the touch controls). Where
  // the browser can lock the keyboard, Esc is locked for the game, so that
  // holding it ends a match instead of leaving fullscreen.
  function toggleFullscreen() {
    if (document.fullscreenElement) {
      document.exitFullscreen().catch(function () {});
    } else if (stage.requestFullscreen) {
      stage.requestFullscreen().then(function () {
        if (navigator.keyboard && navigator.keyboard.lock) {
          return navigator.keyboard.lock(["Escape"]).then(function () {
            keyboardLocked = true;
          });
        }
      }).catch(function (e) {
        if (!document.fullscreenElement) {
          showMessage("The browser refused fullscreen" + (e && e.message ? ": " + e.message : "."));
        }
      });
    } else {
      showMessage("This browser has no fullscreen for pages.");
    }
  }
  // The help says what Esc does in fullscreen in this browser: the Keyboard
  // Lock API is there or not (not in every browser, nor outside a secure
  // context).
  document.getElementById("zindrel-lock-note").innerHTML = navigator.keyboard && navigator.keyboard.lock ?
    "This browser locks <kbd>Esc</kbd> for the game in fullscreen: hold it for a second to end a match (holding " +
      "it for two seconds leaves fullscreen too)." :
    "This browser cannot lock the keyboard for a page: in fullscreen it takes the first <kbd>Esc</kbd> to leave " +
      "fullscreen; press <kbd>Esc</kbd> again to reach the game (held, it ends a match).";

  document.addEventListener("fullscreenchange", function () {
    if (!document.fullscreenElement) {
      keyboardLocked = false;
      if (navigator.keyboard && navigator.keyboard.unlock) {
        navigator.keyboard.unlock();
      }
    }
    compose();
  });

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
    } catch (e) {
      showMessage("The new keys could not be kept in the browser's storage (" + (e.name || e) +
        "): they last until the page is closed.");
    }
  }

  // ---- Runs ----------------------------------------------------------------

  var KINDS = ["play", "record", "playback", "room"];
  var PLAYBACK_PATH = "/tmp/playback.zrp";
  var MAX_RECORDING_SIZE = 64 << 20; // as the program's own limit: larger files are refused unread
  var notice = document.getElementById("zindrel-notice");
  var noticeText = document.getElementById("zindrel-notice-text");
  var ended = document.getElementById("zindrel-ended");
  var endedText = document.getElementById("zindrel-ended-text");
  var recordButton = document.getElementById("zindrel-record");
  var download = document.getElementById("zindrel-download");
  var fastBox = document.getElementById("zindrel-fast");
  var status = {running: false, kind: "play", runs: 0, exitStatus: null};
  var lastRecording = null;
  var downloadUrl = null;
  var playbackName = "the recording"; // the file the user picked, as they named it
  var screenWidth = 0; // of the screen last drawn: 320 in a match, 640 on the text screens
  var matchSeen = false;

  function printed() {
    var text = Module.printed.join("\n");
    Module.printed.length = 0;
    return text;
  }

  // Whether a match is being played (not watched): starting something else
  // then asks first.
  function inMatch() {
    return status.running && status.kind !== "playback" && screenWidth === GAME_WIDTH;
  }

  function confirmEnd(what) {
    return !inMatch() || window.confirm(what + " ends the match under way. Go on?");
  }

  var GAME_WIDTH = 320;
  var help = document.getElementById("zindrel-help");
  help.addEventListener("toggle", function () {
    document.body.classList.toggle("zindrel-help-closed", !help.open);
    compose();
  });

  // The help's steering keys, as bound now (web_backend.cpp's show_keys):
  // 16 KeyboardEvent.code names, player by player in the order up, right,
  // down, left ("-": none), listed up, left, down, right as on the keys.
  var KEY_LABELS = {ArrowUp: "↑", ArrowRight: "→", ArrowDown: "↓", ArrowLeft: "←", Escape: "Esc", Minus: "-",
    Equal: "=", BracketLeft: "[", BracketRight: "]", Semicolon: ";", Quote: "'", Backquote: "`", Backslash: "\\",
    IntlBackslash: "\\", Comma: ",", Period: ".", Slash: "/", NumpadMultiply: "keypad *",
    NumpadSubtract: "keypad -", NumpadAdd: "keypad +", NumpadDivide: "keypad /", NumpadDecimal: "keypad .",
    NumpadComma: "keypad ,", NumpadEnter: "keypad Enter", "-": "(none)"};
  var steer = document.getElementById("zindrel-steer");

  function keyLabel(code) {
    var m;
    if (KEY_LABELS[code]) {
      return KEY_LABELS[code];
    } else if ((m = /^(?:Key|Digit)(.)$/.exec(code))) {
      return m[1];
    } else if ((m = /^Numpad(\d)$/.exec(code))) {
      return "keypad " + m[1];
    } else if ((m = /^(.*)(Left|Right)$/.exec(code))) {
      return m[2].toLowerCase() + " " + keyLabel(m[1]);
    }
    return code.replace(/([a-z])([A-Z])/g, "$1 $2").replace(/^Control$/, "Ctrl").replace(/^(Meta|OS)$/, "Windows");
  }

  function showKeys(text) {
    var codes = text.split(" ");
    var parts = [];
    for (var p = 0; p < 4; ++p) {
      var mine = [0, 3, 2, 1].map(function (d) {
        return codes[4 * p + d];
      });
      var keypad = mine.every(function (code) {
        return /^Numpad\d$/.test(code);
      });
      var shown;
      if (mine.join() === "ArrowUp,ArrowLeft,ArrowDown,ArrowRight") {
        shown = document.createTextNode("the arrows");
      } else {
        shown = document.createElement("span");
        shown.appendChild(document.createTextNode(keypad ? "the keypad's " : ""));
        mine.forEach(function (code, i) {
          var kbd = document.createElement("kbd");
          kbd.textContent = keypad ? code.slice(-1) : keyLabel(code);
          shown.appendChild(document.createTextNode(i ? " " : ""));
          shown.appendChild(kbd);
        });
      }
      parts.push(document.createTextNode((p ? ", player " + (p + 1) + " with " : "player 1 steers with ")));
      parts.push(shown);
    }
    steer.textContent = "";
    parts.forEach(function (node) {
      steer.appendChild(node);
    });
    ownKeys = parts[1].textContent;
  }

  // In network play this side steers its own player with player 1's keys.
  var ownKeys = "the arrows";
  function steeringKeys() {
    return document.body.classList.contains("zindrel-touch") ? "the d-pad" : ownKeys;
  }

  function screenChanged(width) {
    if (width === screenWidth) {
      return;
    }
    screenWidth = width;
    if (width === GAME_WIDTH && status.kind !== "playback" && !matchSeen) {
      // the game has the keys now: the help steps aside (its summary stays)
      matchSeen = true;
      help.open = false;
    }
    fitStage();
    showTitle();
  }

  // A phone held sideways in a match: the page scrolls to the picture and
  // its controls, which are as high as the screen.
  function fitStage() {
    if (screenWidth === GAME_WIDTH && document.body.classList.contains("zindrel-touch") && window.matchMedia &&
        window.matchMedia("(min-aspect-ratio: 1/1)").matches) {
      stage.scrollIntoView({block: "start"});
    }
  }
  window.addEventListener("resize", fitStage);

  function two(n) {
    return (n < 10 ? "0" : "") + n;
  }

  function clock(ms) {
    var s = Math.floor(ms / 1000);
    var h = Math.floor(s / 3600);
    var text = (h ? h + ":" + two(Math.floor(s / 60) % 60) : Math.floor(s / 60)) + ":" + two(s % 60);
    return text;
  }

  // The title says what is going on.
  function showTitle() {
    var what;
    if (!status.running) {
      what = status.kind === "playback" ? "playback ended" : "ended";
    } else if (status.kind === "playback") {
      var p = player();
      what = (p.paused ? "playback paused " : "playback ") + clock(p.position) + " / " + clock(p.length);
    } else {
      what = (screenWidth === GAME_WIDTH ? "match" : "setup") + (status.kind === "record" ? ", recording" : "");
    }
    if (status.running && document.hidden && status.kind !== "room") {
      what += " (paused)"; // the tab strip shows it: the game waits for the tab
    }
    var title = "Zindrel: " + what;
    if (document.title !== title) {
      document.title = title;
    }
  }

  document.addEventListener("visibilitychange", showTitle);

  function runStarted(kind) {
    status.running = true;
    status.kind = KINDS[kind] || "play";
    status.runs += 1;
    printed();
    notice.hidden = true;
    ended.hidden = true;
    recordButton.textContent = status.kind === "record" ? "Stop recording" : "Record";
    showPlayer(status.kind === "playback");
    showTitle();
    runChanged();
  }

  // The page's other parts (the room bar) hear at once that a run started
  // or ended: a "zindrel-run" event on the window.
  function runChanged() {
    window.dispatchEvent(new Event("zindrel-run"));
  }

  // zindrel-2026-12-25-161805.zrp: the local date and time the run ended.
  function downloadName(date) {
    return "zindrel-" + date.getFullYear() + "-" + two(date.getMonth() + 1) + "-" + two(date.getDate()) + "-" +
      two(date.getHours()) + two(date.getMinutes()) + two(date.getSeconds()) + ".zrp";
  }

  // superseded: the run ended because another was asked for; only its
  // recording is kept.
  function runEnded(exitStatus, recordingPath, superseded) {
    if (!superseded) {
      status.running = false;
      status.exitStatus = exitStatus;
    }
    recordButton.textContent = "Record";
    if (recordingPath) {
      try {
        lastRecording = FS.readFile(recordingPath);
        if (downloadUrl) {
          URL.revokeObjectURL(downloadUrl);
        }
        downloadUrl = URL.createObjectURL(new Blob([lastRecording], {type: "application/octet-stream"}));
        download.href = downloadUrl;
        download.download = downloadName(new Date());
        download.hidden = false;
      } catch (e) {
        lastRecording = null;
        showMessage("The recording could not be kept: " + (e.message || e));
      }
    }
    runChanged();
    if (superseded) {
      return;
    }
    // Messages name the file as the user picked it, not the page's own copy.
    var text = printed().split(PLAYBACK_PATH).join(playbackName);
    if (status.kind === "playback" && (exitStatus === 0 || exitStatus === 3) && !/zindrel: /.test(text)) {
      // The last picture stays; a bar over its foot says that it is over.
      endedText.textContent = "The playback has ended" + (exitStatus === 3 ? " (its input ran out)." : ".");
      ended.hidden = false;
      updatePlayer();
      playerControls.forEach(function (control) {
        control.disabled = true; // nothing left to pause, step, stop or seek
      });
      document.getElementById("zindrel-back").focus(); // Enter or Space goes back to the game
    } else {
      showPlayer(false);
      noticeText.textContent = text;
      notice.hidden = false;
      document.getElementById("zindrel-again").focus();
    }
    showTitle();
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
    if (file.size > MAX_RECORDING_SIZE) {
      showMessage(file.name + ": too large for a recording (" + file.size + " bytes; at most " + MAX_RECORDING_SIZE +
        ")");
      return;
    }
    if (!confirmEnd("Playing " + file.name)) {
      return;
    }
    var reader = new FileReader();
    reader.onload = function () {
      showMessage("");
      playbackName = file.name;
      play(new Uint8Array(reader.result), fastBox.checked);
    };
    reader.onerror = function () {
      showMessage(file.name + ": cannot be read" + (reader.error ? " (" + reader.error.name + ")" : ""));
    };
    reader.readAsArrayBuffer(file);
  }

  // A page button's action; the keys go back to the game after a click
  // (a button pressed with Space or Enter keeps the focus).
  function button(id, action) {
    var element = document.getElementById(id);
    element.addEventListener("click", function (event) {
      action();
      if (event.detail > 0) {
        element.blur();
      }
    });
  }

  button("zindrel-fullscreen", toggleFullscreen);
  button("zindrel-again", function () {
    request(0, false);
  });
  button("zindrel-back", function () {
    request(0, false);
  });
  button("zindrel-replay", function () {
    request(2, false);
  });
  button("zindrel-record", function () {
    if (status.running && status.kind === "record") {
      Module._web_stop();
    } else if (confirmEnd("Recording")) {
      request(1, false);
    }
  });
  // Leaving the page during a recording loses it: the browser asks first.
  window.addEventListener("beforeunload", function (event) {
    if (status.running && status.kind === "record") {
      event.preventDefault();
      event.returnValue = "";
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
  // On the exit notice Enter starts again (once the focus has left its button,
  // which takes Enter itself).
  window.addEventListener("keydown", function (event) {
    if (!status.running && !notice.hidden && (event.code === "Enter" || event.code === "NumpadEnter") &&
        !event.altKey && !isControl(document.activeElement)) {
      request(0, false);
    }
  });
  // The picture takes the keys back from the page's controls.
  canvas.tabIndex = 0;
  canvas.addEventListener("pointerdown", function () {
    canvas.focus();
  });

  // Whether the keys go to this element (a button, a field) instead of the game.
  function isControl(element) {
    return !!element && element !== document.body && element !== canvas &&
      /^(BUTTON|INPUT|SELECT|TEXTAREA|A|SUMMARY)$/.test(element.tagName);
  }

  function controlFocused() {
    return isControl(document.activeElement);
  }

  // Esc on a page control gives the keys back to the game.
  window.addEventListener("keydown", function (event) {
    if (event.code === "Escape" && isControl(document.activeElement) && status.running) {
      document.activeElement.blur();
      canvas.focus();
      event.preventDefault();
      event.stopImmediatePropagation(); // this Esc is not the game's
    }
  }, true);

  var padsText = document.getElementById("zindrel-pads");

  function showPads(summary) {
    padsText.textContent = summary;
  }

  // ---- Touch controls ------------------------------------------------------

  // The d-pad is one surface: the direction is the one of the finger from
  // its centre (the larger of the two offsets), so a thumb rolls from one
  // direction to the next without lifting. It presses player 1's direction
  // keys through the pad core (a rebinding moves them). touchSink is the
  // way they go; the page's other parts may set another (a room).
  var DPAD_BUTTONS = [2, 3, 4, 5]; // PadButton DPAD_UP, DPAD_RIGHT, DPAD_DOWN, DPAD_LEFT
  var touchPanel = document.getElementById("zindrel-touch");
  var dpad = document.getElementById("zindrel-dpad");
  var dpadButtons = dpad.querySelectorAll("button");
  var touchSink = {
    direction: function (direction, down) {
      Module._web_touch(DPAD_BUTTONS[direction], down ? 1 : 0);
    },
    key: function (key, down) {
      Module._web_key(key, down ? 1 : 0);
    },
  };
  var dpadHeld = -1;
  var dpadPointer = null;

  function holdDirection(direction) {
    if (direction === dpadHeld) {
      return;
    }
    if (dpadHeld >= 0) {
      dpadButtons[dpadHeld].classList.remove("held");
      touchSink.direction(dpadHeld, false);
    }
    dpadHeld = direction;
    if (direction >= 0) {
      dpadButtons[direction].classList.add("held");
      touchSink.direction(direction, true);
    }
  }

  function directionAt(event) {
    var box = dpad.getBoundingClientRect();
    var dx = event.clientX - (box.left + box.width / 2);
    var dy = event.clientY - (box.top + box.height / 2);
    if (Math.abs(dx) < box.width * 0.08 && Math.abs(dy) < box.height * 0.08) {
      return dpadHeld; // the dead centre keeps what is held
    }
    return Math.abs(dx) > Math.abs(dy) ? (dx > 0 ? 1 : 3) : (dy > 0 ? 2 : 0);
  }

  dpad.addEventListener("pointerdown", function (event) {
    event.preventDefault();
    dpadPointer = event.pointerId;
    if (dpad.setPointerCapture) {
      try {
        dpad.setPointerCapture(event.pointerId);
      } catch (e) {}
    }
    holdDirection(directionAt(event));
  });
  dpad.addEventListener("pointermove", function (event) {
    if (event.pointerId === dpadPointer) {
      holdDirection(directionAt(event));
    }
  });
  ["pointerup", "pointercancel", "lostpointercapture"].forEach(function (type) {
    dpad.addEventListener(type, function (event) {
      if (event.pointerId === dpadPointer) {
        dpadPointer = null;
        holdDirection(-1);
      }
    });
  });
  // Keyboard users of the d-pad's buttons (Space or Enter): a press and a release.
  dpadButtons.forEach(function (b, direction) {
    b.addEventListener("click", function (event) {
      if (event.detail === 0) {
        touchSink.direction(direction, true);
        setTimeout(function () {
          touchSink.direction(direction, false);
        }, 100);
      }
    });
  });

  // On the exit notice the touch keys' Start starts again, as Enter does.
  var START_KEY = 2;
  function startsAgain(key) {
    if (key !== START_KEY || status.running || notice.hidden) {
      return false;
    }
    request(0, false);
    return true;
  }

  // The setup keys: held while the finger is down (a held Esc ends a match).
  document.querySelectorAll("#zindrel-touch-keys button").forEach(function (b) {
    var key = parseInt(b.getAttribute("data-key"), 10);
    var pointer = null;
    b.addEventListener("pointerdown", function (event) {
      event.preventDefault();
      if (startsAgain(key)) {
        return;
      }
      pointer = event.pointerId;
      b.classList.add("held");
      touchSink.key(key, true);
    });
    ["pointerup", "pointercancel", "pointerleave"].forEach(function (type) {
      b.addEventListener(type, function (event) {
        if (event.pointerId === pointer) {
          pointer = null;
          b.classList.remove("held");
          touchSink.key(key, false);
        }
      });
    });
    b.addEventListener("click", function (event) {
      if (event.detail === 0 && !startsAgain(key)) {
        touchSink.key(key, true);
        setTimeout(function () {
          touchSink.key(key, false);
        }, 100);
      }
    });
    b.addEventListener("contextmenu", function (event) {
      event.preventDefault(); // a long press is a held key, not a menu
    });
  });

  // Shown on a touch screen, and from the first touch anywhere.
  function showTouch() {
    if (touchPanel.hidden) {
      touchPanel.hidden = false;
      document.body.classList.add("zindrel-touch");
      compose();
    }
  }
  if (window.matchMedia && window.matchMedia("(pointer: coarse)").matches) {
    showTouch();
  }
  window.addEventListener("touchstart", showTouch, {passive: true});

  // ---- The player ----------------------------------------------------------

  var playerBar = document.getElementById("zindrel-player");
  var pauseButton = document.getElementById("zindrel-pause");
  var seekBar = document.getElementById("zindrel-seek");
  var timeText = document.getElementById("zindrel-time");
  var speedBox = document.getElementById("zindrel-speed");
  var playerTimer = 0;
  var seeking = false; // the seek bar is being dragged

  function player() {
    var ptr = Module._web_player();
    var v = HEAPF64.subarray(ptr >> 3, (ptr >> 3) + 7);
    return {position: v[0], length: v[1], paused: v[2] !== 0, speed: v[3], playing: v[4] !== 0, seekMs: v[5],
            wait: v[6]};
  }

  // The bar as last shown: it changes only when what it shows does.
  var barShown = {seek: null, time: null, paused: null, speed: null};

  function updatePlayer() {
    var p = player(); // after a playback: where it ended
    var position = Math.min(p.position, p.length);
    var seek = p.length > 0 ? Math.round((position / p.length) * 1000) : 0;
    var time = clock(position) + " / " + clock(p.length);
    // The seek bar moves with the time, in the same frame of the page's: a
    // frame of its own costs the renderer as much again.
    if (time !== barShown.time) {
      timeText.textContent = barShown.time = time;
      if (!seeking && seek !== barShown.seek) {
        seekBar.value = barShown.seek = seek;
      }
    }
    if (p.paused !== barShown.paused) {
      barShown.paused = p.paused;
      pauseButton.textContent = p.paused ? "Play" : "Pause";
      pauseButton.setAttribute("aria-label", p.paused ? "play" : "pause");
    }
    if (p.speed !== barShown.speed) {
      speedBox.value = String((barShown.speed = p.speed));
    }
    showTitle();
  }

  // The controls that act on a playback under way (not after its end).
  var playerControls = [pauseButton, document.getElementById("zindrel-step"),
    document.getElementById("zindrel-stop-playback"), seekBar];

  function showPlayer(on) {
    playerBar.hidden = !on;
    playerControls.forEach(function (control) {
      control.disabled = false;
    });
    document.body.classList.toggle("zindrel-playback", on);
    if (on && !playerTimer) {
      playerTimer = setInterval(updatePlayer, 250);
    } else if (!on && playerTimer) {
      clearInterval(playerTimer);
      playerTimer = 0;
    }
    compose();
  }

  function setPaused(on) {
    Module._web_pause(on ? 1 : 0);
    updatePlayer();
  }

  function seekTo(ms) {
    var p = player();
    if (!p.playing) {
      return;
    }
    Module._web_seek(Math.max(0, Math.min(ms, p.length)));
  }

  function setSpeed(index) {
    Module._web_speed(index);
    updatePlayer();
  }

  button("zindrel-pause", function () {
    setPaused(!player().paused);
  });
  button("zindrel-stop-playback", function () {
    Module._web_stop();
  });
  button("zindrel-step", function () {
    if (!player().paused) {
      setPaused(true);
    } else {
      Module._web_step();
    }
  });
  seekBar.addEventListener("input", function () {
    seeking = true;
    var length = player().length;
    timeText.textContent = clock((seekBar.value / 1000) * length) + " / " + clock(length);
    barShown.seek = barShown.time = null; // the bar shows the drag, not the player
  });
  seekBar.addEventListener("change", function () {
    seeking = false;
    seekTo((seekBar.value / 1000) * player().length);
  });
  speedBox.addEventListener("change", function () {
    setSpeed(parseInt(speedBox.value, 10));
  });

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
        keyboardLocked: keyboardLocked,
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
    player: player,
    pause: setPaused,
    step: function () {
      Module._web_step();
    },
    seek: seekTo,
    speed: setSpeed,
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
    shown: function () {
      var c = document.createElement("canvas");
      c.width = surface.width;
      c.height = surface.height;
      c.getContext("2d").putImageData(context.getImageData(0, 0, c.width, c.height), 0, 0);
      return c.toDataURL("image/png");
    },
  };

  return {
    wait: wait,
    inputArrived: inputArrived,
    interrupt: interrupt,
    startFrameClock: startFrameClock,
    present: present,
    toggleFullscreen: toggleFullscreen,
    loadKeyFile: loadKeyFile,
    storeKeyFile: storeKeyFile,
    runStarted: runStarted,
    runEnded: runEnded,
    showPads: showPads,
    traceSleep: traceSleep,
    controlFocused: controlFocused,
    showMessage: showMessage,
    showKeys: showKeys,
    steeringKeys: steeringKeys,
    confirmEnd: confirmEnd,
    touchSink: touchSink,
  };
})();
