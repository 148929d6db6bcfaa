import { expect, test, vi } from "vitest";
import { createStore } from "./store";

test("a listener that throws does not keep the later ones from hearing; its error comes out after the round", () => {
  const store = createStore({ count: 0 });
  const heard: number[] = [];
  const failure = new Error("listener broke");
  store.subscribe(() => heard.push(store.getState().count));
  store.subscribe(() => {
    throw failure;
  });
  store.subscribe(() => heard.push(store.getState().count * 10));

  expect(() => store.set({ count: 1 })).toThrow(failure);
  expect(heard).toEqual([1, 10]);
  expect(store.getState()).toEqual({ count: 1 });
});

test("several failing listeners come out together, and every listener still hears", () => {
  const store = createStore(0);
  const last = vi.fn();
  store.subscribe(() => {
    throw new Error("first");
  });
  store.subscribe(() => {
    throw new Error("second");
  });
  store.subscribe(last);

  let thrown: unknown;
  try {
    store.replace(1);
  } catch (error) {
    thrown = error;
  }
  expect(thrown).toBeInstanceOf(AggregateError);
  expect((thrown as AggregateError).errors.map((error: Error) => error.message)).toEqual(["first", "second"]);
  expect(last).toHaveBeenCalledTimes(1);
});

test("a listener that unsubscribes another while told does not cut the round short; later rounds skip it", () => {
  const store = createStore(0);
  const second = vi.fn();
  let stopSecond = () => {};
  store.subscribe(() => stopSecond());
  stopSecond = store.subscribe(second);

  store.replace(1);
  store.replace(2);
  expect(second).toHaveBeenCalledTimes(1);
});
