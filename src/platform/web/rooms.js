// Play together: rooms of the zindrel-server that served the page. A bar
// under the page's own: New room, Join (a link or a code), Watch; in a room,
// its invite link with Copy, who is there (each player in its snake's
// colour), which player this page is, and the owner, whose keys run the
// setup screen. A page opened by an invite link (?room=CODE) joins at once.
//
// On window.zindrel, for tests and tools:
//   zindrel.newRoom()        makes a room and joins it as its owner
//   zindrel.joinRoom(link, watch)  joins the room of an invite link or code
//                            (the password field's password goes with both)
//   zindrel.room()           null outside a room, else {code, link, player
//                            (1-4, 0 watching), owner, peers: [{player,
//                            owner, you}] and spectators}

var ZindrelRooms = (function () {
  "use strict";

  var COLOURS = ["#ff0000", "#00ff00", "#ffff00", "#dcf0dc"];
  var NAMES = ["red", "green", "yellow", "white"];
  var CODE_SYMBOLS = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

  // A room's code from a link or as typed: case, spaces and dashes do not
  // matter, O, I and L stand for 0, 1 and 1. "" when it is none.
  function codeOf(text) {
    text = String(text || "").trim();
    var match = /[?#&]room=([^&#]*)/.exec(text);
    if (match) {
      text = decodeURIComponent(match[1]);
    }
    var symbols = "";
    for (var i = 0; i < text.length; ++i) {
      var c = text[i].toUpperCase();
      if (c === "-" || c === " ") {
        continue;
      }
      c = c === "O" ? "0" : c === "I" || c === "L" ? "1" : c;
      if (CODE_SYMBOLS.indexOf(c) < 0) {
        return "";
      }
      symbols += c;
    }
    return symbols.length === 10 ? symbols.slice(0, 5) + "-" + symbols.slice(5) : "";
  }

  function linkOf(code) {
    return location.origin + location.pathname + "?room=" + code;
  }

  function request(room, watch) {
    var sp = stackSave();
    var text = stackAlloc(32);
    stringToUTF8(room, text, 32);
    var secret = stackAlloc(256);
    stringToUTF8(passwordInput.value, secret, 256);
    var accepted = Module._web_request_room(text, watch ? 1 : 0, secret);
    stackRestore(sp);
    return accepted !== 0;
  }

  function info() {
    var raw = JSON.parse(UTF8ToString(Module._web_room_info()));
    if (!raw) {
      return null;
    }
    var peers = [];
    for (var s = 0; s < 4; ++s) {
      if (raw.players & (1 << s)) {
        peers.push({player: s + 1, owner: raw.owner === s + 1, you: raw.player === s + 1});
      }
    }
    return {
      code: raw.code,
      link: linkOf(raw.code),
      player: raw.player,
      owner: raw.owner,
      peers: peers,
      spectators: raw.spectators,
    };
  }

  // ---- The bar ---------------------------------------------------------------

  var bar = document.createElement("div");
  bar.id = "zindrel-together";
  bar.style.cssText = "display:flex;flex-wrap:wrap;gap:0.6em;align-items:center;padding:0.3em 0.6em;background:#111";
  bar.innerHTML =
    '<span id="zindrel-rooms-out"><b>Play together:</b> ' +
    '<button id="zindrel-new-room">New room</button> ' +
    '<input id="zindrel-room-input" size="28" placeholder="invite link or room code" aria-label="invite link or room code"> ' +
    '<button id="zindrel-join">Join</button> <button id="zindrel-watch">Watch</button> ' +
    '<input id="zindrel-room-password" type="password" size="19" placeholder="password (optional)" ' +
    'aria-label="room password (optional)"></span>' +
    '<span id="zindrel-rooms-in" hidden><b>Room <span id="zindrel-room-code"></span></b> ' +
    '<input id="zindrel-room-link" size="36" readonly aria-label="invite link"> ' +
    '<button id="zindrel-copy">Copy</button> ' +
    '<span id="zindrel-room-local" hidden>(this address is this machine\'s alone: open the page by its network ' +
    'address for a link that others can use)</span> <span id="zindrel-room-who"></span> ' +
    '<button id="zindrel-leave">Leave</button></span>' +
    '<span id="zindrel-room-error"></span>';
  var pageBar = document.getElementById("zindrel-bar");
  pageBar.parentNode.insertBefore(bar, pageBar.nextSibling);

  var outside = document.getElementById("zindrel-rooms-out");
  var inside = document.getElementById("zindrel-rooms-in");
  var input = document.getElementById("zindrel-room-input");
  var passwordInput = document.getElementById("zindrel-room-password");
  var codeText = document.getElementById("zindrel-room-code");
  var linkText = document.getElementById("zindrel-room-link");
  var who = document.getElementById("zindrel-room-who");
  var errorText = document.getElementById("zindrel-room-error");
  // A page opened at a loopback or unspecified address makes invite links
  // that reach only this machine.
  document.getElementById("zindrel-room-local").hidden =
    !/^(localhost|127\.[0-9.]+|\[::1?\]|0\.0\.0\.0)$/.test(location.hostname);
  var wanted = false; // a room was asked for and the run has not ended

  function click(id, action) {
    var element = document.getElementById(id);
    element.addEventListener("click", function () {
      action();
      element.blur(); // keys go back to the game
    });
  }

  function join(text, watch) {
    var code = codeOf(text);
    if (!code) {
      errorText.textContent = "That is no invite link or room code.";
      return false;
    }
    errorText.textContent = "";
    wanted = request(code, watch);
    return wanted;
  }

  function newRoom() {
    errorText.textContent = "";
    wanted = request("new", false);
    return wanted;
  }

  // The bar's own buttons (and Enter in its fields) ask before they end a
  // match under way, as the page's Record does.
  click("zindrel-new-room", function () {
    if (ZindrelPage.confirmEnd("A new room")) {
      newRoom();
    }
  });
  function joinAsked(watch) {
    if (ZindrelPage.confirmEnd(watch ? "Watching a room" : "Joining a room")) {
      join(input.value, watch);
    }
  }
  click("zindrel-join", function () {
    joinAsked(false);
  });
  click("zindrel-watch", function () {
    joinAsked(true);
  });
  // Copy says whether the link went to the clipboard, and leaves the keys
  // with the game (the owner's next key starts a match), unless the link
  // is left selected for the player to copy.
  var copyButton = document.getElementById("zindrel-copy");
  function copied(ok) {
    copyButton.textContent = ok ? "Copied" : "Copy";
    errorText.textContent = ok ? "" : "The browser did not copy the link: select it and copy it (Ctrl+C).";
    if (ok) {
      setTimeout(function () {
        copyButton.textContent = "Copy";
      }, 2000);
    }
  }
  function copyBySelection() {
    linkText.select();
    var ok = false;
    try {
      ok = document.execCommand("copy");
    } catch (e) {
      ok = false;
    }
    if (ok) {
      linkText.blur();
    }
    copied(ok);
  }
  click("zindrel-copy", function () {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(linkText.value).then(function () {
        copied(true);
      }, copyBySelection);
    } else {
      copyBySelection();
    }
  });
  // Leaving keeps the room's link in the field, for Join to come back by,
  // and takes it off the page's address (a reload does not join again).
  click("zindrel-leave", function () {
    var room = info();
    wanted = false;
    if (room) {
      input.value = room.link;
    }
    if (history.replaceState) {
      history.replaceState(null, "", location.pathname);
    }
    window.zindrel.restart();
  });
  [input, passwordInput].forEach(function (field) {
    field.addEventListener("keydown", function (event) {
      event.stopPropagation(); // typing a code is no game key
      if (event.key === "Enter") {
        field.blur();
        joinAsked(false);
      }
    });
    field.addEventListener("keyup", function (event) {
      event.stopPropagation();
    });
  });

  function escaped(text) {
    var span = document.createElement("span");
    span.textContent = text;
    return span.innerHTML;
  }

  function swatch(player) {
    return '<span style="color:' + COLOURS[player - 1] + '">&#9632; player ' + player + "</span>";
  }

  var shown = "";

  function update() {
    var room = info();
    var text = JSON.stringify(room) + ZindrelPage.steeringKeys();
    if (text === shown) {
      return;
    }
    shown = text;
    outside.hidden = !!room;
    inside.hidden = !room;
    if (!room) {
      return;
    }
    codeText.textContent = room.code;
    linkText.value = room.link;
    if (history.replaceState && location.search !== "?room=" + room.code) {
      history.replaceState(null, "", "?room=" + room.code);
    }
    var parts = [];
    // A player steers its own snake with its player 1 keys, whichever
    // player it is (the setup screen shows the room's keys for it).
    parts.push(room.player > 0 ? "You are " + swatch(room.player) + " (" + NAMES[room.player - 1] + ")" +
                                   (room.owner === room.player ? ", the owner: the setup keys are yours" : "") +
                                   "; you steer with " + escaped(ZindrelPage.steeringKeys())
                               : "You are watching");
    var others = [];
    room.peers.forEach(function (peer) {
      if (!peer.you) {
        others.push(swatch(peer.player) + (peer.owner ? " (owner)" : ""));
      }
    });
    if (room.spectators > 0) {
      others.push(room.spectators + " watching");
    }
    parts.push(others.length ? "with " + others.join(", ") : "alone so far: send the link");
    who.innerHTML = parts.join("; ");
  }

  // Brought up to date as a run starts or ends (a refused join shows the
  // join fields with its notice), and looked at four times a second for
  // who comes and goes.
  function look() {
    if (typeof Module._web_room_info === "function" && window.zindrel.status().runs > 0) {
      update();
    }
  }
  window.addEventListener("zindrel-run", look);
  setInterval(look, 250);

  // A page left for another keeps nothing open: the room hears at once.
  window.addEventListener("pagehide", function () {
    if (typeof Module._web_room_close === "function") {
      Module._web_room_close();
    }
  });

  // Opened by an invite link: join once the page runs.
  var invited = codeOf(location.search);
  if (invited) {
    input.value = linkOf(invited); // to join again (with a password) by Join
    var starter = setInterval(function () {
      if (window.zindrel.status().runs > 0) {
        clearInterval(starter);
        join(invited, /[?&]watch\b/.test(location.search));
      }
    }, 50);
  }

  window.zindrel.newRoom = newRoom;
  window.zindrel.joinRoom = function (link, watch) {
    return join(link, watch);
  };
  window.zindrel.room = info;

  return {codeOf: codeOf};
})();
