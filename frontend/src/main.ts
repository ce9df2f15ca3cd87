// The page's entry.
import "./app.css";
import { boot } from "./app";
import { definePolls } from "./polls";
import "./views/devices";
import "./views/overview";
import "./views/host";
import "./views/terminal";
import "./views/files";
import "./views/tunnel";
import "./views/desktop";
import "./views/hostops";
import "./views/ai";
import "./views/audit";
import "./views/tasks";
import "./views/network";
import "./views/settings";
import "./views/checks";
import "./views/fleet";
import "./views/batch";
import "./views/inventory";
import "./views/add";

definePolls();
const root = document.getElementById("app");
if (root) boot(root);
