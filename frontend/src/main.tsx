import { startApp } from "./app";
import "./app.css";

void startApp(document.getElementById("root"));
