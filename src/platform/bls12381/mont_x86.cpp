// Montgomery multiplication for x86-64 CPUs with BMI2 and ADX: mulx with two independent
// carry chains (adcx/adox), fully unrolled. Chosen at run time; field.hpp falls back to
// the portable loop elsewhere. Same contract: inputs below p, output below p.
#include "platform/bls12381/field.hpp"

#if EKV_BLS12381_X86_ASM
#include <cpuid.h>

namespace ekv::bls12381::detail {

namespace {
// Reports whether this CPU can run the assembly below, which mixes mulx (BMI2) with adcx and adox
// (ADX) in each round. The two extensions have separate feature bits, so both are tested: a CPU
// with BMI2 alone would get through the first mulx and then raise an invalid-opcode fault at the
// first adcx. These instructions work on general registers, so unlike AVX there is no operating
// system support to ask about. If an instruction from another extension is added to the routine,
// its bit has to be tested here too.
bool CpuHasMulx() {
  // The helper writes these only when it succeeds, and it stores all four result registers, so
  // each needs a place even though the test below reads nothing but b, which receives EBX.
  // Starting from zero means that a register left unwritten would read as having no features.
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Leaf 7, subleaf 0 holds the extended feature flags. The helper first asks the CPU for its
  // highest basic leaf and returns 0 when that is below 7, as on older processors. Without this
  // exit the flags could be meaningless, since a direct CPUID request past the highest leaf may
  // return the data of another leaf. A highest leaf of 5, say, ends here with false.
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  // The two masks are 0x100 and 0x80000. With EBX = 0x00000100 the first test passes and the
  // second fails, giving false; with 0x00080100 both pass, and other bits make no difference.
  // Merging them into one mask would need a comparison with the whole mask, because a bare
  // non-zero test of b & 0x80100 would accept either extension alone.
  return (b & (1u << 8)) != 0 && (b & (1u << 19)) != 0;  // BMI2, ADX
}
}  // namespace

// Set during start-up, so another file's initializer that runs earlier may read false. The routine
// below takes the output in rdi, a in rsi and b in rdx, and keeps its running sum in r8 to r14.
// Before each row of products, xor %ebp,%ebp clears both carry flags and supplies the zero that
// absorbs the last carry, so nothing else that changes flags may come before the row's closing
// adcx. Adding m*p zeroes the lowest word, whose register becomes the top word of the next round:
// r8 is lowest in round one and top in round two.
const bool kHaveMulx = CpuHasMulx();

}  // namespace ekv::bls12381::detail

// Generated: six rounds of t += a*b[i]; t += m*p; t >>= 64 with the seven accumulator
// registers renamed each round, then one conditional subtraction of p.
asm(R"(
    .pushsection .text
    .p2align 5
    .globl ekv_bls12381_mul_mont_x86
    .hidden ekv_bls12381_mul_mont_x86
    .type ekv_bls12381_mul_mont_x86,@function
ekv_bls12381_mul_mont_x86:
    push %rbx
    push %rbp
    push %r12
    push %r13
    push %r14
    push %r15
    mov %rdx, %rcx
    xor %r8d, %r8d
    xor %r9d, %r9d
    xor %r10d, %r10d
    xor %r11d, %r11d
    xor %r12d, %r12d
    xor %r13d, %r13d
    xor %r14d, %r14d
    mov 0(%rcx), %rdx
    xor %ebp, %ebp
    mulx 0(%rsi), %rax, %rbx
    adcx %rax, %r8
    adox %rbx, %r9
    mulx 8(%rsi), %rax, %rbx
    adcx %rax, %r9
    adox %rbx, %r10
    mulx 16(%rsi), %rax, %rbx
    adcx %rax, %r10
    adox %rbx, %r11
    mulx 24(%rsi), %rax, %rbx
    adcx %rax, %r11
    adox %rbx, %r12
    mulx 32(%rsi), %rax, %rbx
    adcx %rax, %r12
    adox %rbx, %r13
    mulx 40(%rsi), %rax, %rbx
    adcx %rax, %r13
    adox %rbx, %r14
    adcx %rbp, %r14
    mov %r8, %rdx
    imul .Lekv_bls_inv(%rip), %rdx
    xor %ebp, %ebp
    mulx .Lekv_bls_p+0(%rip), %rax, %rbx
    adcx %rax, %r8
    adox %rbx, %r9
    mulx .Lekv_bls_p+8(%rip), %rax, %rbx
    adcx %rax, %r9
    adox %rbx, %r10
    mulx .Lekv_bls_p+16(%rip), %rax, %rbx
    adcx %rax, %r10
    adox %rbx, %r11
    mulx .Lekv_bls_p+24(%rip), %rax, %rbx
    adcx %rax, %r11
    adox %rbx, %r12
    mulx .Lekv_bls_p+32(%rip), %rax, %rbx
    adcx %rax, %r12
    adox %rbx, %r13
    mulx .Lekv_bls_p+40(%rip), %rax, %rbx
    adcx %rax, %r13
    adox %rbx, %r14
    adcx %rbp, %r14
    mov 8(%rcx), %rdx
    xor %ebp, %ebp
    mulx 0(%rsi), %rax, %rbx
    adcx %rax, %r9
    adox %rbx, %r10
    mulx 8(%rsi), %rax, %rbx
    adcx %rax, %r10
    adox %rbx, %r11
    mulx 16(%rsi), %rax, %rbx
    adcx %rax, %r11
    adox %rbx, %r12
    mulx 24(%rsi), %rax, %rbx
    adcx %rax, %r12
    adox %rbx, %r13
    mulx 32(%rsi), %rax, %rbx
    adcx %rax, %r13
    adox %rbx, %r14
    mulx 40(%rsi), %rax, %rbx
    adcx %rax, %r14
    adox %rbx, %r8
    adcx %rbp, %r8
    mov %r9, %rdx
    imul .Lekv_bls_inv(%rip), %rdx
    xor %ebp, %ebp
    mulx .Lekv_bls_p+0(%rip), %rax, %rbx
    adcx %rax, %r9
    adox %rbx, %r10
    mulx .Lekv_bls_p+8(%rip), %rax, %rbx
    adcx %rax, %r10
    adox %rbx, %r11
    mulx .Lekv_bls_p+16(%rip), %rax, %rbx
    adcx %rax, %r11
    adox %rbx, %r12
    mulx .Lekv_bls_p+24(%rip), %rax, %rbx
    adcx %rax, %r12
    adox %rbx, %r13
    mulx .Lekv_bls_p+32(%rip), %rax, %rbx
    adcx %rax, %r13
    adox %rbx, %r14
    mulx .Lekv_bls_p+40(%rip), %rax, %rbx
    adcx %rax, %r14
    adox %rbx, %r8
    adcx %rbp, %r8
    mov 16(%rcx), %rdx
    xor %ebp, %ebp
    mulx 0(%rsi), %rax, %rbx
    adcx %rax, %r10
    adox %rbx, %r11
    mulx 8(%rsi), %rax, %rbx
    adcx %rax, %r11
    adox %rbx, %r12
    mulx 16(%rsi), %rax, %rbx
    adcx %rax, %r12
    adox %rbx, %r13
    mulx 24(%rsi), %rax, %rbx
    adcx %rax, %r13
    adox %rbx, %r14
    mulx 32(%rsi), %rax, %rbx
    adcx %rax, %r14
    adox %rbx, %r8
    mulx 40(%rsi), %rax, %rbx
    adcx %rax, %r8
    adox %rbx, %r9
    adcx %rbp, %r9
    mov %r10, %rdx
    imul .Lekv_bls_inv(%rip), %rdx
    xor %ebp, %ebp
    mulx .Lekv_bls_p+0(%rip), %rax, %rbx
    adcx %rax, %r10
    adox %rbx, %r11
    mulx .Lekv_bls_p+8(%rip), %rax, %rbx
    adcx %rax, %r11
    adox %rbx, %r12
    mulx .Lekv_bls_p+16(%rip), %rax, %rbx
    adcx %rax, %r12
    adox %rbx, %r13
    mulx .Lekv_bls_p+24(%rip), %rax, %rbx
    adcx %rax, %r13
    adox %rbx, %r14
    mulx .Lekv_bls_p+32(%rip), %rax, %rbx
    adcx %rax, %r14
    adox %rbx, %r8
    mulx .Lekv_bls_p+40(%rip), %rax, %rbx
    adcx %rax, %r8
    adox %rbx, %r9
    adcx %rbp, %r9
    mov 24(%rcx), %rdx
    xor %ebp, %ebp
    mulx 0(%rsi), %rax, %rbx
    adcx %rax, %r11
    adox %rbx, %r12
    mulx 8(%rsi), %rax, %rbx
    adcx %rax, %r12
    adox %rbx, %r13
    mulx 16(%rsi), %rax, %rbx
    adcx %rax, %r13
    adox %rbx, %r14
    mulx 24(%rsi), %rax, %rbx
    adcx %rax, %r14
    adox %rbx, %r8
    mulx 32(%rsi), %rax, %rbx
    adcx %rax, %r8
    adox %rbx, %r9
    mulx 40(%rsi), %rax, %rbx
    adcx %rax, %r9
    adox %rbx, %r10
    adcx %rbp, %r10
    mov %r11, %rdx
    imul .Lekv_bls_inv(%rip), %rdx
    xor %ebp, %ebp
    mulx .Lekv_bls_p+0(%rip), %rax, %rbx
    adcx %rax, %r11
    adox %rbx, %r12
    mulx .Lekv_bls_p+8(%rip), %rax, %rbx
    adcx %rax, %r12
    adox %rbx, %r13
    mulx .Lekv_bls_p+16(%rip), %rax, %rbx
    adcx %rax, %r13
    adox %rbx, %r14
    mulx .Lekv_bls_p+24(%rip), %rax, %rbx
    adcx %rax, %r14
    adox %rbx, %r8
    mulx .Lekv_bls_p+32(%rip), %rax, %rbx
    adcx %rax, %r8
    adox %rbx, %r9
    mulx .Lekv_bls_p+40(%rip), %rax, %rbx
    adcx %rax, %r9
    adox %rbx, %r10
    adcx %rbp, %r10
    mov 32(%rcx), %rdx
    xor %ebp, %ebp
    mulx 0(%rsi), %rax, %rbx
    adcx %rax, %r12
    adox %rbx, %r13
    mulx 8(%rsi), %rax, %rbx
    adcx %rax, %r13
    adox %rbx, %r14
    mulx 16(%rsi), %rax, %rbx
    adcx %rax, %r14
    adox %rbx, %r8
    mulx 24(%rsi), %rax, %rbx
    adcx %rax, %r8
    adox %rbx, %r9
    mulx 32(%rsi), %rax, %rbx
    adcx %rax, %r9
    adox %rbx, %r10
    mulx 40(%rsi), %rax, %rbx
    adcx %rax, %r10
    adox %rbx, %r11
    adcx %rbp, %r11
    mov %r12, %rdx
    imul .Lekv_bls_inv(%rip), %rdx
    xor %ebp, %ebp
    mulx .Lekv_bls_p+0(%rip), %rax, %rbx
    adcx %rax, %r12
    adox %rbx, %r13
    mulx .Lekv_bls_p+8(%rip), %rax, %rbx
    adcx %rax, %r13
    adox %rbx, %r14
    mulx .Lekv_bls_p+16(%rip), %rax, %rbx
    adcx %rax, %r14
    adox %rbx, %r8
    mulx .Lekv_bls_p+24(%rip), %rax, %rbx
    adcx %rax, %r8
    adox %rbx, %r9
    mulx .Lekv_bls_p+32(%rip), %rax, %rbx
    adcx %rax, %r9
    adox %rbx, %r10
    mulx .Lekv_bls_p+40(%rip), %rax, %rbx
    adcx %rax, %r10
    adox %rbx, %r11
    adcx %rbp, %r11
    mov 40(%rcx), %rdx
    xor %ebp, %ebp
    mulx 0(%rsi), %rax, %rbx
    adcx %rax, %r13
    adox %rbx, %r14
    mulx 8(%rsi), %rax, %rbx
    adcx %rax, %r14
    adox %rbx, %r8
    mulx 16(%rsi), %rax, %rbx
    adcx %rax, %r8
    adox %rbx, %r9
    mulx 24(%rsi), %rax, %rbx
    adcx %rax, %r9
    adox %rbx, %r10
    mulx 32(%rsi), %rax, %rbx
    adcx %rax, %r10
    adox %rbx, %r11
    mulx 40(%rsi), %rax, %rbx
    adcx %rax, %r11
    adox %rbx, %r12
    adcx %rbp, %r12
    mov %r13, %rdx
    imul .Lekv_bls_inv(%rip), %rdx
    xor %ebp, %ebp
    mulx .Lekv_bls_p+0(%rip), %rax, %rbx
    adcx %rax, %r13
    adox %rbx, %r14
    mulx .Lekv_bls_p+8(%rip), %rax, %rbx
    adcx %rax, %r14
    adox %rbx, %r8
    mulx .Lekv_bls_p+16(%rip), %rax, %rbx
    adcx %rax, %r8
    adox %rbx, %r9
    mulx .Lekv_bls_p+24(%rip), %rax, %rbx
    adcx %rax, %r9
    adox %rbx, %r10
    mulx .Lekv_bls_p+32(%rip), %rax, %rbx
    adcx %rax, %r10
    adox %rbx, %r11
    mulx .Lekv_bls_p+40(%rip), %rax, %rbx
    adcx %rax, %r11
    adox %rbx, %r12
    adcx %rbp, %r12
    mov %r14, %rax
    mov %r8, %rbx
    mov %r9, %rbp
    mov %r10, %rdx
    mov %r11, %r15
    mov %r12, %rcx
    sub .Lekv_bls_p+0(%rip), %rax
    sbb .Lekv_bls_p+8(%rip), %rbx
    sbb .Lekv_bls_p+16(%rip), %rbp
    sbb .Lekv_bls_p+24(%rip), %rdx
    sbb .Lekv_bls_p+32(%rip), %r15
    sbb .Lekv_bls_p+40(%rip), %rcx
    cmovc %r14, %rax
    cmovc %r8, %rbx
    cmovc %r9, %rbp
    cmovc %r10, %rdx
    cmovc %r11, %r15
    cmovc %r12, %rcx
    mov %rax, 0(%rdi)
    mov %rbx, 8(%rdi)
    mov %rbp, 16(%rdi)
    mov %rdx, 24(%rdi)
    mov %r15, 32(%rdi)
    mov %rcx, 40(%rdi)
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbp
    pop %rbx
    ret
    .size ekv_bls12381_mul_mont_x86, .-ekv_bls12381_mul_mont_x86
    .popsection
    .pushsection .rodata
    .p2align 4
.Lekv_bls_p:
    .quad 0xb9feffffffffaaab
    .quad 0x1eabfffeb153ffff
    .quad 0x6730d2a0f6b0f624
    .quad 0x64774b84f38512bf
    .quad 0x4b1ba7b6434bacd7
    .quad 0x1a0111ea397fe69a
.Lekv_bls_inv:
    .quad 0x89f3fffcfffcfffd
    .popsection
)");

#endif
