// The board's page kept current: the top list from the service's event stream, a rank lookup
// without leaving the page, and a word when the service is lost. Every text from the service
// goes in as text (textContent), never as markup. All addresses are relative to the page, so
// it works behind a proxy under any path.
"use strict";

(function () {
  // The service sends a heartbeat every 5 s; this long without one, the stream is given up.
  const SILENCE_MS = 12000;
  // A stream the browser will not retry by itself (an error status) is asked for again this soon.
  const REOPEN_MS = 2000;

  const rows = document.getElementById("rows");
  const status = document.getElementById("live-status");
  const form = document.querySelector("form.lookup");
  const field = document.getElementById("nickname");
  const answer = document.getElementById("rank-answer");

  let source = null;
  let heard = 0;
  let reopen = 0;

  function show(state, text) {
    document.body.dataset.live = state;
    status.textContent = text;
  }

  function grouped(value) {
    return String(value).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  }

  function shownTime(iso) {
    return iso.length < 16 ? iso : iso.slice(0, 10) + " " + iso.slice(11, 16) + " UTC";
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // Format characters show nothing or reorder what follows: named beside the nickname, as the
  // service's own page does.
  function hiddenCharacters(text) {
    const found = text.match(/\p{Cf}/gu) || [];
    return found.map((c) => "U+" + c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0")).join(" ");
  }

  function appendNickname(parent, nickname) {
    parent.append(element("bdi", "name", nickname));
    const hidden = hiddenCharacters(nickname);
    if (hidden) {
      const note = element("span", "hidden-chars", hidden);
      note.title = "invisible characters in this nickname";
      parent.append(" ", note);
    }
  }

  function rowOf(rank, score) {
    const tr = document.createElement("tr");
    const place = element("th", "", String(rank));
    place.scope = "row";
    const name = element("td", "nickname");
    appendNickname(name, String(score.nickname));
    if (score.verified === true) {
      const mark = element("span", "verified", "\u2713");
      mark.title = "verified";
      mark.append(element("span", "visually-hidden", " verified"));
      name.append(" ", mark);
    }
    const when = element("td", "when");
    const time = element("time", "", shownTime(String(score.achieved_at)));
    time.dateTime = String(score.achieved_at);
    when.append(time);
    tr.append(place, name, element("td", "score", grouped(score.score)), element("td", "level", String(score.level)), when);
    return tr;
  }

  function showList(scores) {
    if (scores.length === 0) {
      const tr = element("tr", "empty");
      const td = element("td", "", "No scores yet.");
      td.colSpan = 5;
      tr.append(td);
      rows.replaceChildren(tr);
      return;
    }
    rows.replaceChildren(...scores.map((score, i) => rowOf(i + 1, score)));
  }

  function lost() {
    show("lost", "Lost the service; trying again\u2026");
  }

  function open() {
    if (source) source.close();
    heard = Date.now();
    source = new EventSource("events");
    source.addEventListener("top", (event) => {
      heard = Date.now();
      let list;
      try {
        list = JSON.parse(event.data).scores;
      } catch (e) {
        return;
      }
      showList(list);
      show("live", "Live: new scores show as they come.");
    });
    source.addEventListener("beat", () => {
      heard = Date.now();
    });
    source.addEventListener("error", () => {
      lost();
      // CONNECTING: the browser tries again by itself; CLOSED (an error status): it will not.
      if (source.readyState === EventSource.CLOSED) {
        clearTimeout(reopen);
        reopen = setTimeout(open, REOPEN_MS);
      }
    });
  }

  // A stream cut without a word (a proxy, a network gone) sends nothing more: start afresh.
  setInterval(() => {
    if (Date.now() - heard > SILENCE_MS) {
      lost();
      open();
    }
  }, 1000);

  form.addEventListener("submit", (event) => {
    const nickname = field.value;
    if (!nickname) return;
    event.preventDefault();
    fetch("api/scores/rank?nickname=" + encodeURIComponent(nickname), { headers: { Accept: "application/json" } })
      .then((reply) => (reply.ok ? reply.json() : Promise.reject(new Error(String(reply.status)))))
      .then((body) => {
        answer.replaceChildren();
        if (typeof body.rank === "number") {
          appendNickname(answer, nickname);
          answer.append(" is number " + body.rank + " on the board.");
        } else {
          answer.append("No score for ");
          appendNickname(answer, nickname);
          answer.append(" on the board.");
        }
      })
      .catch(() => {
        answer.textContent = "The service did not answer; try again.";
      });
  });

  open();
})();
