import { describe, expect, test } from "vitest";
import { createFeedbackForm } from "./feedback";

function server(answers: Array<() => Promise<Response>>) {
  const bodies: Array<{ text: string; submissionId: string }> = [];
  const fetchImpl = (async (_url: string, init: RequestInit) => {
    bodies.push(JSON.parse(String(init.body)));
    return answers.shift()!();
  }) as typeof fetch;
  let n = 0;
  const form = createFeedbackForm(() => "https://voice.test", fetchImpl, () => `id-${++n}`);
  return { form, bodies };
}

const ok = async () => new Response(JSON.stringify({ ok: true }));
const offline = async () => {
  throw new TypeError("Failed to fetch");
};

describe("feedback", () => {
  test("a retry of the same text reuses the id; an edited text gets a new one", async () => {
    const { form, bodies } = server([offline, offline, offline, ok]);
    form.setText("  идея ");
    await form.submit();
    expect(form.getState().error).toBe("Нет ответа от сервера. Текст сохранён в форме — попробуйте ещё раз.");
    await form.submit();
    form.setText("идея получше");
    await form.submit();
    await form.submit();
    expect(bodies.map((b) => [b.text, b.submissionId])).toEqual([
      ["идея", "id-1"],
      ["идея", "id-1"],
      ["идея получше", "id-2"],
      ["идея получше", "id-2"],
    ]);
    expect(form.getState()).toMatchObject({ sent: true, text: "", sending: false });
  });

  test.each([
    ["a refusal with its text", async () => new Response(JSON.stringify({ ok: false, error: "Слишком длинно" }), { status: 400 }), "Слишком длинно"],
    ["a refusal without text", async () => new Response(JSON.stringify({ ok: false }), { status: 500 }), "Не удалось отправить идею."],
    ["an HTML page", async () => new Response("<html>oops</html>", { status: 502 }), "Нет ответа от сервера. Текст сохранён в форме — попробуйте ещё раз."],
  ])("%s", async (_case, answer, error) => {
    const { form } = server([answer]);
    form.setText("идея");
    await form.submit();
    expect(form.getState()).toMatchObject({ error, text: "идея", sent: false });
  });

  test("a second press while sending sends nothing more; blank text sends nothing", async () => {
    const { form, bodies } = server([ok]);
    await form.submit();
    form.setText("идея");
    await Promise.all([form.submit(), form.submit()]);
    expect(bodies).toHaveLength(1);
  });
});
