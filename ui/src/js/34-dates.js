// Local calendar texts: the page shows times in the user's own time zone (the desktop program
// groups the traffic by the same zone, from the offset the page sends).

const pad2 = (n) => String(n).padStart(2, "0");

// "YYYY-MM-DD" of a time in milliseconds, in the local zone.
function localDay(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

function localToday() {
  return localDay(Date.now());
}

// "YYYY-MM-DD HH:MM".
function localMinute(ms) {
  const d = new Date(ms);
  return `${localDay(ms)} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

// "HH:MM:SS".
function localClock(ms) {
  const d = new Date(ms);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

// A time field of a reply that stands for a moment: a finite number above 0.
function isMoment(value) {
  return typeof value === "number" && Number.isFinite(value) && value > 0;
}
