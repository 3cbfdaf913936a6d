// Prints what Go's own fmt, strconv, time and encoding/json packages make of a table of cases and
// of random inputs, one record a line, for the C++ side (check.cpp) to compare core/textfmt against:
//
//	<form> TAB <hex of argument> [TAB <hex of argument>] TAB <hex of Go's result>
//
// and a last line "end <number of records>". Random inputs come from a fixed seed, so every run
// checks the same cases. Standard library only: it builds offline.
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"math"
	"math/rand"
	"os"
	"strconv"
	"strings"
	"time"
	"unicode/utf8"
)

var (
	out     = bufio.NewWriter(os.Stdout)
	records = 0
)

func emit(form string, fields ...string) {
	out.WriteString(form)
	for _, f := range fields {
		out.WriteByte('\t')
		out.WriteString(hex.EncodeToString([]byte(f)))
	}
	out.WriteByte('\n')
	records++
}

// The two errors of the option parsers, as the flag package names strconv's.
func numErr(err error) string {
	if err == nil {
		return ""
	}
	if ne, ok := err.(*strconv.NumError); ok && ne.Err == strconv.ErrRange {
		return "value out of range"
	}
	return "parse error"
}

func errText(err error) string {
	if err == nil {
		return ""
	}
	return err.Error()
}

// A text in Go's %q form and as the standard JSON writer writes it.
func quote(s string) {
	emit("quote", s, fmt.Sprintf("%q", s))
	b, err := json.Marshal(s)
	if err != nil {
		panic(err)
	}
	emit("jsonstr", s, string(b))
}

func durationString(d int64) { emit("durfmt", strconv.FormatInt(d, 10), time.Duration(d).String()) }

func durationParse(s string) {
	d, err := time.ParseDuration(s)
	emit("durparse", s, strconv.FormatInt(int64(d), 10)+"|"+errText(err))
}

func float(v float64) {
	bits := strconv.FormatUint(math.Float64bits(v), 10)
	emit("fltv", bits, fmt.Sprintf("%v", v))
	emit("fltplain", bits, strconv.FormatFloat(v, 'f', -1, 64))
	if b, err := json.Marshal(v); err == nil { // NaN and infinities are not JSON
		emit("fltjson", bits, string(b))
	}
}

func floatFixed(v float64, prec int) {
	emit("fltfixed", strconv.FormatUint(math.Float64bits(v), 10), strconv.Itoa(prec),
		strconv.FormatFloat(v, 'f', prec, 64))
}

func integer(s string, bits int) {
	i, err := strconv.ParseInt(s, 0, bits)
	emit("int", s, strconv.Itoa(bits), strconv.FormatInt(i, 10)+"|"+numErr(err))
	u, err := strconv.ParseUint(s, 0, bits)
	emit("uint", s, strconv.Itoa(bits), strconv.FormatUint(u, 10)+"|"+numErr(err))
}

// Printable code points as ranges, so that the C++ side can check every code point.
func printable() {
	for r := rune(0); r <= utf8.MaxRune; r++ {
		if !strconv.IsPrint(r) {
			continue
		}
		lo := r
		for r+1 <= utf8.MaxRune && strconv.IsPrint(r+1) {
			r++
		}
		emit("print", strconv.Itoa(int(lo)), strconv.Itoa(int(r)))
	}
}

func pick(rng *rand.Rand, items []string) string { return items[rng.Intn(len(items))] }

// A code point from all over the range, weighted towards the assigned planes.
func randomRune(rng *rand.Rand) rune {
	switch rng.Intn(4) {
	case 0:
		return rune(rng.Intn(0x80))
	case 1:
		return rune(rng.Intn(0x10000))
	case 2:
		return rune(0x10000 + rng.Intn(0x20000))
	default:
		return rune(rng.Intn(utf8.MaxRune + 1))
	}
}

func randomText(rng *rand.Rand) string {
	var b strings.Builder
	for n := rng.Intn(6); n >= 0; n-- {
		switch rng.Intn(3) {
		case 0:
			b.WriteByte(byte(rng.Intn(256))) // often not UTF-8
		default:
			b.WriteRune(randomRune(rng)) // surrogates come out as U+FFFD
		}
	}
	return b.String()
}

func randomDigits(rng *rand.Rand, max int) string {
	var b strings.Builder
	for n := 1 + rng.Intn(max); n > 0; n-- {
		b.WriteByte(byte('0' + rng.Intn(10)))
	}
	return b.String()
}

func randomDurationText(rng *rand.Rand) string {
	var b strings.Builder
	if rng.Intn(4) == 0 {
		b.WriteString(pick(rng, []string{"-", "+"}))
	}
	units := []string{"ns", "us", "µs", "μs", "ms", "s", "m", "h", "", "x", "µx", "S", "\x00", "\xff"}
	for n := 1 + rng.Intn(3); n > 0; n-- {
		if rng.Intn(8) != 0 {
			b.WriteString(randomDigits(rng, 21))
		}
		if rng.Intn(3) == 0 {
			b.WriteByte('.')
			if rng.Intn(6) != 0 {
				b.WriteString(randomDigits(rng, 25))
			}
		}
		b.WriteString(pick(rng, units))
	}
	if rng.Intn(20) == 0 {
		b.WriteString(randomText(rng))
	}
	return b.String()
}

func randomDuration(rng *rand.Rand) int64 {
	v := rng.Int63() >> uint(rng.Intn(63))
	if rng.Intn(2) == 0 {
		v = -v
	}
	if rng.Intn(50) == 0 {
		v = math.MinInt64 + int64(rng.Intn(3))
	}
	return v
}

func randomFloat(rng *rand.Rand) float64 {
	switch rng.Intn(4) {
	case 0:
		return math.Float64frombits(rng.Uint64()) // anything, NaNs and infinities included
	case 1:
		return float64(rng.Int63()>>uint(rng.Intn(63))) / math.Pow(10, float64(rng.Intn(12)))
	case 2:
		return (rng.Float64() - 0.5) * math.Pow(10, float64(rng.Intn(60)-30))
	default:
		return float64(rng.Intn(2000)-1000) / 8 // halves and eighths: ties when rounding
	}
}

func randomIntText(rng *rand.Rand) string {
	var b strings.Builder
	if rng.Intn(3) == 0 {
		b.WriteString(pick(rng, []string{"-", "+", "--"}))
	}
	prefix := pick(rng, []string{"", "", "", "0", "0x", "0X", "0o", "0b", "0B", "_", "0_"})
	b.WriteString(prefix)
	alphabet := "0123456789"
	switch prefix {
	case "0x", "0X":
		alphabet = "0123456789abcdefABCDEF"
	case "0b", "0B":
		alphabet = "01"
	case "0", "0o":
		alphabet = "01234567"
	}
	if rng.Intn(10) == 0 {
		alphabet += "89gz"
	}
	for n := rng.Intn(25); n > 0; n-- {
		if rng.Intn(12) == 0 {
			b.WriteByte('_')
		} else {
			b.WriteByte(alphabet[rng.Intn(len(alphabet))])
		}
	}
	if rng.Intn(8) == 0 {
		b.WriteString(pick(rng, []string{"x", " ", "_", "\xff", "0"}))
	}
	return b.String()
}

func main() {
	n := flag.Int("n", 5000, "random cases per form")
	seed := flag.Int64("seed", 1, "seed of the random cases")
	flag.Parse()
	defer out.Flush()
	rng := rand.New(rand.NewSource(*seed))

	printable()

	for _, s := range []string{"", "plain", "a\"b\\c", "\a\b\f\n\r\t\v\x00\x7f", "h\u00e9", "\u00a0\u00ad",
		"\u0378", "\u1680", "\u08e2", "\U000110bd", "\U00013430", "\U0001bca0", "\U0001d173",
		"\U000e0100", "\U000e01ef", "\U000e01f0", "\ufeff", "\ufffd", "\xff\xfe", "\xed\xa0\x80",
		"\xf4\x90\x80\x80", "\xc2", "\u2028\u3000", "\U0010ffff", "\U0001f600", "-proxy-uri",
		"p&<x>", "</script>", "a\u2029b", "\xe2\x80", "\xe2\x80\xa8\xa8"} {
		quote(s)
	}
	for i := 0; i < *n; i++ {
		quote(randomText(rng))
	}

	for _, d := range []int64{0, 1, 999, 1000, 1500, 999999, 1000000, 1500000, 999999999, 1000000000,
		60e9, 90e9, 3600e9, 5400e9 + 1, -1, -1500, math.MaxInt64, math.MinInt64, math.MinInt64 + 1} {
		durationString(d)
	}
	for i := 0; i < *n; i++ {
		durationString(randomDuration(rng))
	}

	for _, s := range []string{"", "0", "-0", "+0", "00", "1", "1s", "1.5h", ".5s", "5.s", ".s", "-.s",
		"1µs", "1μs", "1us", "1µx", "2h45m", "300ms", "-1.5h", "+3m", "30", "3x", "1s2",
		"9223372036854775807ns", "9223372036854775808ns", "-9223372036854775808ns",
		"-9223372036854775809ns", "2562047h47m16.854775807s", "2562047h47m16.854775808s",
		"0.99999999999999999999h", "1.00000000000000000001s", "0.000000001s", "0.0000000001s",
		"1\x00s", "\xff", "5\"\\\t\x7f", "1\u00b5\u00b5s", "1m1m1m", "1e3s", "-", "+", " 1s", "1s "} {
		durationParse(s)
	}
	for i := 0; i < *n; i++ {
		durationParse(randomDurationText(rng))
	}

	for _, v := range []float64{0, math.Copysign(0, -1), 1, -1, 0.1, 0.25, 1e6, 1e-5, 123456, 1234567,
		1e20, 1e21, 1e-4, 1e-6, 1e-7, 9.99e-7, 1.5e-7, 1e-10, 123456789e-15, 999999999999999999999.0, 5e-324, math.MaxFloat64, math.SmallestNonzeroFloat64, math.Inf(1),
		math.Inf(-1), math.NaN(), 100, 1.5e300, 2.5, 0.125, 1.0 / 3} {
		float(v)
		for _, p := range []int{0, 1, 2, 3, 6, 17} {
			floatFixed(v, p)
		}
	}
	for i := 0; i < *n; i++ {
		float(randomFloat(rng))
		floatFixed(randomFloat(rng), rng.Intn(21))
	}

	for _, s := range []string{"", "0", "-0", "+", "-", "42", "-42", "+42", "0x1F", "-0x1F", "0X1f",
		"0o17", "0O17", "017", "08", "0b101", "0B101", "0b", "0x", "0o", "1_000", "0x_1f", "_1",
		"1_", "1__0", "0_7", "abc", "9223372036854775807", "9223372036854775808",
		"-9223372036854775808", "-9223372036854775809", "18446744073709551615",
		"18446744073709551616", "99999999999999999999x", "99999999999999999999_", "127", "128",
		"-128", "-129", "255", "256", "300x", "-300x", "4294967295", "4294967296", " 1", "1 "} {
		for _, bits := range []int{8, 16, 32, 64} {
			integer(s, bits)
		}
	}
	for i := 0; i < *n; i++ {
		integer(randomIntText(rng), []int{8, 16, 32, 64}[rng.Intn(4)])
	}

	fmt.Fprintf(out, "end %d\n", records)
}
