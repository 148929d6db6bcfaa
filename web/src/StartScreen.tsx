import { ThemeButton } from "./ThemeButton";

/** Shown until the room screen takes over: product, server in use and the theme choice. */
export function StartScreen({ serverOrigin }: { serverOrigin: string }) {
  return (
    <main className="start-screen">
      <div className="start-card">
        <img className="start-logo" src="./quillmoor.svg" alt="" width={48} height={48} />
        <h1>Quillmoor</h1>
        <p className="start-server">
          Сервер: <span className="start-server-origin">{serverOrigin}</span>
        </p>
        <ThemeButton />
      </div>
    </main>
  );
}
