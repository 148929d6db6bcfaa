import { Component, type ErrorInfo, type ReactNode } from "react";
import { safeRestartHref, startupErrorCause, toStartupError } from "./startupError";

interface ErrorBoundaryProps {
  children: ReactNode;
  onError: (error: Error) => void;
}

interface ErrorBoundaryState {
  error: Error | null;
}

/** The top-level error boundary: any error of the interface ends on this screen. */
export class ErrorBoundary extends Component<ErrorBoundaryProps, ErrorBoundaryState> {
  override state: ErrorBoundaryState = { error: null };

  static getDerivedStateFromError(value: unknown): ErrorBoundaryState {
    return { error: toStartupError(value) };
  }

  override componentDidCatch(value: unknown, _info: ErrorInfo): void {
    try {
      this.props.onError(toStartupError(value));
    } catch {
      // The fallback screen below is shown either way.
    }
  }

  override render(): ReactNode {
    const { error } = this.state;
    if (!error) return this.props.children;
    return <StartupErrorScreen error={error} />;
  }
}

function StartupErrorScreen({ error }: { error: Error }) {
  return (
    <section
      role="alert"
      style={{
        minHeight: "100vh",
        boxSizing: "border-box",
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        padding: 24,
        background: "#101117",
        color: "#edf0e8",
        fontFamily: "system-ui, sans-serif",
      }}
    >
      {/* The screen's one main landmark: nothing else of the client is shown. */}
      <main style={{ maxWidth: 480 }}>
        <h1 style={{ fontSize: 24, margin: "0 0 12px" }}>Не удалось открыть Quillmoor</h1>
        <p>{startupErrorCause(error)} Попробуй перезапустить приложение с безопасными настройками качества.</p>
        <p>Имя и остальные сохранённые данные останутся на месте.</p>
        <a
          href={safeRestartHref(window.location.href)}
          style={{
            display: "inline-block",
            marginTop: 8,
            padding: "10px 14px",
            borderRadius: 8,
            background: "#c2f56b",
            color: "#182010",
            fontWeight: 600,
            textDecoration: "none",
          }}
        >
          Перезапустить Quillmoor
        </a>
      </main>
    </section>
  );
}
