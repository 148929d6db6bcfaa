// A small document for rendering components with React DOM in unit tests: the
// nodes, attributes, listeners and event paths that React uses, nothing that
// lays out or paints. Install it before React DOM is first imported (React DOM
// looks for a document when it loads), and remove it after the file's tests.

type Listener = (event: FakeEvent) => void;

export interface FakeEvent {
  type: string;
  target: FakeNode | null;
  currentTarget: FakeNode | null;
  bubbles: boolean;
  cancelable: boolean;
  defaultPrevented: boolean;
  timeStamp: number;
  isTrusted: boolean;
  preventDefault(): void;
  stopPropagation(): void;
}

export class FakeNode {
  parentNode: FakeNode | null = null;
  childNodes: FakeNode[] = [];
  private listeners = new Map<string, Array<{ listener: Listener; capture: boolean }>>();

  constructor(
    readonly nodeType: number,
    readonly nodeName: string,
    public ownerDocument: FakeDocument | null,
  ) {}

  get firstChild(): FakeNode | null {
    return this.childNodes[0] ?? null;
  }
  get lastChild(): FakeNode | null {
    return this.childNodes.at(-1) ?? null;
  }
  get nextSibling(): FakeNode | null {
    const siblings = this.parentNode?.childNodes ?? [];
    return siblings[siblings.indexOf(this) + 1] ?? null;
  }
  get previousSibling(): FakeNode | null {
    const siblings = this.parentNode?.childNodes ?? [];
    return siblings[siblings.indexOf(this) - 1] ?? null;
  }

  appendChild<T extends FakeNode>(child: T): T {
    return this.insertBefore(child, null);
  }
  insertBefore<T extends FakeNode>(child: T, before: FakeNode | null): T {
    child.parentNode?.removeChild(child);
    const at = before ? this.childNodes.indexOf(before) : -1;
    if (at < 0) this.childNodes.push(child);
    else this.childNodes.splice(at, 0, child);
    child.parentNode = this;
    return child;
  }
  removeChild<T extends FakeNode>(child: T): T {
    const at = this.childNodes.indexOf(child);
    if (at >= 0) this.childNodes.splice(at, 1);
    child.parentNode = null;
    return child;
  }
  contains(node: FakeNode | null): boolean {
    for (let at = node; at; at = at.parentNode) if (at === this) return true;
    return false;
  }

  get textContent(): string {
    return this.childNodes.map((child) => child.textContent).join("");
  }
  set textContent(text: string) {
    for (const child of this.childNodes) child.parentNode = null;
    this.childNodes = [];
    if (text && this.ownerDocument) this.appendChild(this.ownerDocument.createTextNode(text));
  }

  addEventListener(type: string, listener: Listener, options?: boolean | { capture?: boolean }): void {
    const capture = typeof options === "boolean" ? options : (options?.capture ?? false);
    const list = this.listeners.get(type) ?? [];
    if (!list.some((entry) => entry.listener === listener && entry.capture === capture)) list.push({ listener, capture });
    this.listeners.set(type, list);
  }
  removeEventListener(type: string, listener: Listener, options?: boolean | { capture?: boolean }): void {
    const capture = typeof options === "boolean" ? options : (options?.capture ?? false);
    const list = this.listeners.get(type) ?? [];
    this.listeners.set(
      type,
      list.filter((entry) => entry.listener !== listener || entry.capture !== capture),
    );
  }

  /** Runs the capture listeners from the top down, then the bubbling ones from here up. */
  dispatch(type: string): FakeEvent {
    let stopped = false;
    const event: FakeEvent = {
      type,
      target: this,
      currentTarget: null,
      bubbles: true,
      cancelable: true,
      defaultPrevented: false,
      timeStamp: Date.now(),
      isTrusted: true,
      preventDefault() {
        event.defaultPrevented = true;
      },
      stopPropagation() {
        stopped = true;
      },
    };
    const path: FakeNode[] = [];
    for (let at: FakeNode | null = this; at; at = at.parentNode) path.push(at);
    const run = (node: FakeNode, capture: boolean) => {
      event.currentTarget = node;
      for (const entry of [...(node.listeners.get(type) ?? [])]) if (entry.capture === capture) entry.listener(event);
    };
    for (const node of [...path].reverse()) if (!stopped) run(node, true);
    for (const node of path) if (!stopped) run(node, false);
    return event;
  }
}

export class FakeText extends FakeNode {
  constructor(
    public data: string,
    owner: FakeDocument,
  ) {
    super(3, "#text", owner);
  }
  get nodeValue(): string {
    return this.data;
  }
  set nodeValue(text: string) {
    this.data = text;
  }
  override get textContent(): string {
    return this.data;
  }
  override set textContent(text: string) {
    this.data = text;
  }
}

export class FakeElement extends FakeNode {
  readonly attributes = new Map<string, string>();
  readonly style: Record<string, string> & { setProperty(name: string, value: string): void } = Object.assign(Object.create(null), {
    setProperty(this: Record<string, string>, name: string, value: string) {
      this[name] = value;
    },
  });
  checked = false;
  selected = false;
  private ownValue: string | null = null;

  constructor(
    readonly tagName: string,
    readonly namespaceURI: string,
    owner: FakeDocument,
  ) {
    super(1, tagName.toUpperCase(), owner);
  }
  /** An option's value is its attribute until set; a select's, its selected option's. */
  get value(): string {
    if (this.ownValue !== null) return this.ownValue;
    if (this.tagName === "option") return this.getAttribute("value") ?? this.textContent;
    if (this.tagName === "select") return this.options.find((option) => option.selected)?.value ?? "";
    return "";
  }
  set value(text: string) {
    this.ownValue = String(text);
  }
  /** What a user's typing does: the value changes underneath React, then "input" fires. */
  typeText(text: string): void {
    this.ownValue = text;
    this.dispatch("input");
  }
  get options(): FakeElement[] {
    return this.findAll((element) => element.tagName === "option");
  }
  /** Inputs are text fields unless their type says otherwise. */
  get type(): string {
    return this.attributes.get("type") ?? (this.tagName === "input" ? "text" : "");
  }
  setAttribute(name: string, value: unknown): void {
    this.attributes.set(name, String(value));
  }
  getAttribute(name: string): string | null {
    return this.attributes.get(name) ?? null;
  }
  hasAttribute(name: string): boolean {
    return this.attributes.has(name);
  }
  removeAttribute(name: string): void {
    this.attributes.delete(name);
  }
  focus(): void {}
  blur(): void {}

  /** Every element below this one (depth first) that `match` accepts. */
  findAll(match: (element: FakeElement) => boolean): FakeElement[] {
    const found: FakeElement[] = [];
    const visit = (node: FakeNode) => {
      for (const child of node.childNodes) {
        if (!(child instanceof FakeElement)) continue;
        if (match(child)) found.push(child);
        visit(child);
      }
    };
    visit(this);
    return found;
  }
  byClass(name: string): FakeElement[] {
    return this.findAll((element) => (element.getAttribute("class") ?? "").split(" ").includes(name));
  }
}

const HTML = "http://www.w3.org/1999/xhtml";

export class FakeDocument extends FakeNode {
  readonly documentElement: FakeElement;
  readonly body: FakeElement;
  activeElement: FakeElement | null = null;
  // React DOM asks whether the document knows the "input" event.
  oninput = null;

  constructor() {
    super(9, "#document", null);
    this.documentElement = this.appendChild(this.createElement("html"));
    this.body = this.documentElement.appendChild(this.createElement("body"));
  }
  createElement(tag: string): FakeElement {
    return new FakeElement(tag.toLowerCase(), HTML, this);
  }
  createElementNS(namespace: string, tag: string): FakeElement {
    return new FakeElement(tag, namespace, this);
  }
  createTextNode(text: string): FakeText {
    return new FakeText(text, this);
  }
}

const GLOBALS = ["window", "document", "navigator", "HTMLIFrameElement", "IS_REACT_ACT_ENVIRONMENT"] as const;

/** Puts a fresh document in place as the page's; returns it and the undo. */
export function installFakeDom(): { document: FakeDocument; remove: () => void } {
  const scope = globalThis as Record<string, unknown>;
  const saved = GLOBALS.map((name) => [name, Object.getOwnPropertyDescriptor(scope, name)] as const);
  const document = new FakeDocument();
  Object.assign(scope, { window: globalThis, document, HTMLIFrameElement: class {}, IS_REACT_ACT_ENVIRONMENT: true });
  if (typeof scope.navigator === "undefined") scope.navigator = { userAgent: "fake" };
  return {
    document,
    remove() {
      for (const [name, descriptor] of saved) {
        if (descriptor) Object.defineProperty(scope, name, descriptor);
        else delete scope[name];
      }
    },
  };
}
