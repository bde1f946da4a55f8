// A TypeScript module: interfaces, classes, functions and arrow functions.
export interface Shape {
  area(): number;
}

export class Circle implements Shape {
  constructor(private r: number) {}

  area(): number {
    return Math.PI * this.r * this.r;
  }

  scale(k: number): Circle {
    return new Circle(this.r * k);
  }
}

export function total(shapes: Shape[]): number {
  return shapes.reduce((s, x) => s + x.area(), 0);
}

export const describe = (s: Shape): string => `area ${s.area()}`;

abstract class Base {
  abstract name(): string;
}

module Legacy {
  export const v = 1;
}
