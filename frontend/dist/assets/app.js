// The lock screen: the only view until the full front end is built.
const access = window.go?.desktop?.Access ?? {};
const button = document.getElementById("unlock");
const status = document.getElementById("status");

async function unlock() {
  button.disabled = true;
  status.textContent = "";
  try {
    await access.Unlock();
    document.querySelector(".lock p").textContent = "Unlocked.";
    button.hidden = true;
  } catch (err) {
    status.textContent = String(err);
    button.disabled = false;
  }
}

button.addEventListener("click", unlock);
if (typeof access.AcknowledgeUpdateStartup === "function") {
  access.AcknowledgeUpdateStartup().catch(() => {});
}
if (typeof access.IsUnlocked === "function") {
  access.IsUnlocked().then((unlocked) => {
    if (unlocked) {
      document.querySelector(".lock p").textContent = "Unlocked.";
      button.hidden = true;
    }
  }, () => {});
}
