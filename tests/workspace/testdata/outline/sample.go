// Package sample has a struct, an interface, methods and functions.
package sample

import "fmt"

// Point is a place on a plane.
type Point struct {
	X, Y int
}

type Stringer interface {
	String() string
}

func (p Point) String() string {
	return fmt.Sprintf("(%d, %d)", p.X, p.Y)
}

func (p *Point) Move(dx, dy int) {
	p.X += dx
	p.Y += dy
}

// New makes a point.
func New(x, y int) Point { return Point{x, y} }

type ID = string
